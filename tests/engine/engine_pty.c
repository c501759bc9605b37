/* An application that starts a child on a new terminal with forkpty(3), which forks inside the
   C library, copies what the child writes there to standard output and reports its status. */
#include <errno.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    int master = -1;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid < 0) {
        perror("forkpty");
        return 2;
    }
    if (pid == 0) {
        printf("child on a terminal: %s\n", isatty(1) ? "yes" : "no");
        printf("child sees LD_PRELOAD: %s\n", getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "(none)");
        fflush(stdout);
        _exit(4);
    }
    char buffer[256];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; /* EIO once the child's side is closed */
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] != '\r') putchar(buffer[i]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    printf("child exited with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
