/* Runs a program as a background job of a new terminal whose output stops background jobs
   (tostop): its standard error is the terminal, its process group not the terminal's
   foreground one, its standard output /dev/null. Prints "exited N" when it ends, or "stopped by SIGTTOU" when it stops (it is
   then killed), and then what reached the terminal. */
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: engine_tostop PROGRAM [ARGS]\n");
        return 2;
    }
    int master = -1, terminal = -1;
    if (openpty(&master, &terminal, NULL, NULL, NULL) != 0) {
        perror("openpty");
        return 2;
    }
    int report[2];
    if (pipe(report) != 0) return 2;
    fflush(stdout);
    pid_t session = fork();
    if (session < 0) return 2;
    if (session == 0) {
        /* The session leader: the terminal's controlling process and its foreground group. */
        close(master);
        close(report[0]);
        struct termios modes;
        if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0 || tcgetattr(terminal, &modes) != 0) _exit(2);
        modes.c_lflag |= TOSTOP;
        if (tcsetattr(terminal, TCSANOW, &modes) != 0) _exit(2);
        pid_t job = fork();
        if (job < 0) _exit(2);
        if (job == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) < 0 || dup2(terminal, 2) < 0) _exit(2);
            close(null);
            close(terminal);
            close(report[1]);
            execv(argv[1], argv + 1);
            _exit(127);
        }
        setpgid(job, job);
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        char text[64];
        if (WIFSTOPPED(status)) {
            snprintf(text, sizeof text, "stopped by %s\n", WSTOPSIG(status) == SIGTTOU ? "SIGTTOU" : "another signal");
            kill(job, SIGKILL);
            waitpid(job, NULL, 0);
        } else {
            snprintf(text, sizeof text, "exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (write(report[1], text, strlen(text)) < 0) _exit(2);
        _exit(0);
    }
    close(terminal);
    close(report[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) fwrite(buffer, 1, (size_t)n, stdout);
    int status = 0;
    waitpid(session, &status, 0);
    /* What the job wrote on the terminal (once its session is gone, the master gives EIO). */
    while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] != '\r') putchar(buffer[i]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
