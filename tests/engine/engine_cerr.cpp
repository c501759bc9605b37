// A C++ application with its own std::cerr state across a fork: a pending width and fill, a
// format flag, an error state, and text that its fully buffered standard error has not written yet. The fork
// tool's lines must change none of it and must not carry the pending text.
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

int main() {
    std::ios::sync_with_stdio(false);
    std::cerr.unsetf(std::ios::unitbuf);
    std::cerr << "pending text of the application, ";
    std::cerr.width(40);
    std::cerr.fill('*');
    std::cerr.setf(std::ios::left, std::ios::adjustfield);
    std::cout << std::flush;
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    std::cout << "width " << std::cerr.width() << ", fill " << std::cerr.fill() << ", state " << std::cerr.rdstate()
              << std::endl;
    std::cerr << "padded" << "|end\n" << std::flush;
    // A stream in a failed state stays failed.
    std::cerr.setstate(std::ios::badbit);
    pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    std::cout << "bad " << std::cerr.bad() << std::endl;
    return 0;
}
