// The one way the tests run a child process: see run_process.h.
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

// Environment reads the test's own variables through this when onlyEnv is false.
extern char** environ;

namespace {

// A fresh file in the test's temporary directory, already unlinked; -1 when none can be made.
int TemporaryFile() {
    // mkostemp replaces the six X's in place; O_CLOEXEC closes this descriptor on exec, but the
    // child's dup2 copies onto 0, 1 and 2 do not carry the flag and stay open.
    std::string path = ::testing::TempDir() + "run_process_XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    // Unlinked at once, the file disappears when its last descriptor closes, even when the test
    // dies first.
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    // write may take only part of the bytes, so the loop goes on from where it stopped; EINTR
    // retries, while an error or a write of zero bytes gives false.
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadFromStart(int fd) {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        // pread reads from an explicit offset, so the descriptor's shared position, which the
        // child's writes left at the end, does not matter.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

long long NowMs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500000000 ns give 2500 ms.
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string CommandText(const std::vector<std::string>& argv) {
    // An empty argv means the child runs inChild only, so messages name it generically.
    if (argv.empty()) return "the child process";
    std::string text;
    for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
    return "`" + text + "`";
}

// The environment block of the child: the test's with env's changes, or env's entries only.
std::vector<std::string> Environment(const ProcessSpec& spec) {
    std::vector<std::string> entries;
    // With onlyEnv the loop stops before the first entry. An entry without '=' is compared whole,
    // because find gives npos and substr takes everything.
    for (char** e = environ; *e && !spec.onlyEnv; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // A bare "NAME" also counts as a change, so the test's entry is dropped; with env {"A=1",
        // "B"} and environ A=0, B=2, C=3, the result is C=3, A=1.
        const bool changed = std::any_of(spec.env.begin(), spec.env.end(), [&](const std::string& x) {
            return x.substr(0, x.find('=')) == name;
        });
        if (!changed) entries.push_back(entry);
    }
    for (const std::string& x : spec.env)
        if (x.find('=') != std::string::npos) entries.push_back(x);
    return entries;
}

// One of the child's standard output and standard error.
struct Stream {
    ProcessStream how;
    int target;         // 1 or 2
    std::string* text;  // where what it received goes
    int parentFd = -1;  // the file, or the pipe's reading end
    int childFd = -1;   // the file, or the pipe's writing end
};

// Whether the child has ended, without reaping it: its process group stays while it is a zombie.
bool Ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie unreaped, so kill(-pid) still finds the group. The check on si_pid
    // is needed because WNOHANG returns 0 with si_pid still 0 while the child runs.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec& spec) {
    ProcessResult r;
    // envp and argv point into these copies, so the vectors must not change until exec.
    std::vector<std::string> envText = Environment(spec), argText = spec.argv;
    std::vector<char*> envp, argv;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int in = TemporaryFile();
    // On failure started stays false and the test has already failed.
    if (in < 0 || !WriteAll(in, spec.input)) {
        ADD_FAILURE() << "no file for the standard input of " << CommandText(spec.argv) << ": " << std::strerror(errno);
        if (in >= 0) ::close(in);
        return r;
    }
    Stream streams[] = {{spec.out, 1, &r.out}, {spec.err, 2, &r.err}};
    for (Stream& s : streams) {
        if (s.how == ProcessStream::FILE) {
            // Both ends are one descriptor, which is why closeAll closes childFd only when it
            // differs.
            s.parentFd = s.childFd = TemporaryFile();
        } else if (s.how == ProcessStream::PIPE) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                s.parentFd = fds[0];
                s.childFd = fds[1];
            }
        }
        // The run goes on; the child then writes to the test's own stream.
        if (s.how != ProcessStream::INHERIT && s.childFd < 0)
            ADD_FAILURE() << "no stream " << s.target << " for " << CommandText(spec.argv) << ": " << std::strerror(errno);
    }
    auto closeAll = [&] {
        ::close(in);
        for (Stream& s : streams) {
            if (s.childFd >= 0 && s.childFd != s.parentFd) ::close(s.childFd);
            if (s.parentFd >= 0) ::close(s.parentFd);
            s.childFd = s.parentFd = -1;
        }
    };

    std::fflush(nullptr);  // nothing of the test's buffered output is written twice
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::lseek(in, 0, SEEK_SET);
        ::dup2(in, 0);
        for (const Stream& s : streams)
            if (s.childFd >= 0) ::dup2(s.childFd, s.target);
        if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) {
            std::fprintf(stderr, "cannot enter %s: %s\n", spec.dir.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        if (spec.inChild) spec.inChild();
        // Only the terminating null: there is no program to run.
        if (argv.size() == 1) ::_exit(0);
        // execvpe searches the calling process's PATH, not envp's, so a program is still found
        // when onlyEnv drops PATH.
        if (std::strchr(argv[0], '/'))
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execvpe(argv[0], argv.data(), envp.data());
        // exec returns only when it failed.
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << CommandText(spec.argv) << ": " << std::strerror(errno);
        closeAll();
        return r;
    }
    r.started = true;
    ::setpgid(pid, pid);  // the group exists before the limit may need it, whichever runs first
    std::vector<pollfd> fds;
    for (Stream& s : streams) {
        if (s.how != ProcessStream::PIPE || s.parentFd < 0) continue;
        ::close(s.childFd);
        s.childFd = -1;
        fds.push_back({s.parentFd, POLLIN, 0});
    }
    // The child's end is seen on a descriptor of the process where the system has them;
    // elsewhere by looking every few milliseconds.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const long long deadline = NowMs() + spec.limitSeconds * 1000LL;
    bool ended = false, delayed = spec.readDelayUs == 0;
    // FILE streams are not polled, so only the child's end and the pipes keep the loop going.
    while (!ended || !fds.empty()) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);  // also when it has left the group
            r.timedOut = true;
            ADD_FAILURE() << CommandText(spec.argv) << " did not end within " << spec.limitSeconds
                          << " s: killed with its process group";
            break;
        }
        std::vector<pollfd> polled = fds;
        if (!ended && pidFd >= 0) polled.push_back({pidFd, POLLIN, 0});
        // Without a pidfd, poll waits at most 10 ms so that Ended can be checked; with 5000 ms
        // left it waits 10 ms.
        const int wait = static_cast<int>(!ended && pidFd < 0 ? std::min(left, 10LL) : left);
        const int ready = ::poll(polled.data(), polled.size(), wait);
        if (ready < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        // The pidfd, when present, is the last entry of polled, after the pipes.
        if (!ended) ended = pidFd >= 0 ? ready > 0 && polled.back().revents != 0 : Ended(pid);
        // The first fds.size() entries of polled match fds one to one.
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!polled[i].revents) continue;
            if (!delayed) {
                ::usleep(spec.readDelayUs);
                delayed = true;
            }
            // A zero-byte read would return 0 and look like end of file, so at least one byte is
            // asked for.
            std::string buffer(std::max<size_t>(spec.readPiece, 1), '\0');
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                Stream& s = fds[i].fd == streams[0].parentFd ? streams[0] : streams[1];
                s.text->append(buffer.data(), static_cast<size_t>(n));
                if (spec.readPauseUs) ::usleep(spec.readPauseUs);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // at its end: dropped below
            }
        }
        fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (pidFd >= 0) ::close(pidFd);
    // A signal leaves exitCode at -1 and sets signal instead.
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    for (Stream& s : streams)
        if (s.how == ProcessStream::FILE && s.parentFd >= 0) *s.text = ReadFromStart(s.parentFd);
    closeAll();
    return r;
}

std::vector<std::string> OutputLines(const ProcessResult& result) {
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    // getline drops each '\n', keeps a last line that has none, and adds no empty line after a
    // final newline.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Command(const std::string& program, const std::string& args) {
    std::vector<std::string> argv = {program};
    std::istringstream words(args);
    // The >> operator splits at any whitespace, tabs included; empty args give the program alone.
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
}
