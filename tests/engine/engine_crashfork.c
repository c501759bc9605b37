/* An application whose handler of a fault or trap signal forks, as a crash handler starts a
   reporter: engine_crashfork SIGNAL, SIGNAL's number one of SIGSEGV, SIGBUS, SIGFPE, SIGILL,
   SIGTRAP or SIGSYS. It blocks SIGUSR2 and handles SIGUSR1 (which the engine defers over its
   part of a fork), forks once, and writes "parent: the fork has returned" on standard error;
   another process sends SIGNAL meanwhile (under the engine while the tool's after-fork line
   waits on a full standard error, without it while the application's own line waits). The
   handler forks a child that ends with status 5, waits for it and writes the child's status.
   The parent then waits for its child and writes its signal mask and cancellation state; the
   child writes its own and ends. Lines go out in one write each, unbuffered. Status 0. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_state.h"

static void Write(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= (size_t)n;
    }
}

/* Writes value (0 to 9999) in decimal at line[n]; the length of the line then. */
static size_t Decimal(char* line, size_t n, int value) {
    for (int unit = 1000; unit > 1; unit /= 10)
        if (value >= unit) line[n++] = (char)('0' + value / unit % 10);
    line[n++] = (char)('0' + value % 10);
    return n;
}

static void OnFault(int sig) {
    const int saved = errno;
    const pid_t pid = fork();
    if (pid == 0) _exit(5);
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    /* "handler of signal N: child status S", formatted without a function that may lock */
    char line[64] = "handler of signal ";
    size_t n = strlen(line);
    n = Decimal(line, n, sig);
    const char* rest = ": child status ";
    memcpy(line + n, rest, strlen(rest));
    n += strlen(rest);
    n = WIFEXITED(status) ? Decimal(line, n, WEXITSTATUS(status)) : Decimal(line, n, 1000 + WTERMSIG(status));
    line[n++] = '\n';
    Write(1, line, n);
    errno = saved;
}

static void OnUsr1(int sig) {}

static void State(const char* who) {
    char prefix[64], line[512];
    snprintf(prefix, sizeof prefix, "%s after the fork", who);
    Write(1, line, (size_t)StateLine(line, sizeof line, prefix));
}

int main(int argc, char** argv) {
    const int sig = argc == 2 ? atoi(argv[1]) : 0;
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL && sig != SIGTRAP && sig != SIGSYS) {
        fprintf(stderr, "usage: engine_crashfork SIGNAL\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnFault;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, NULL);
    action.sa_handler = OnUsr1;
    sigaction(SIGUSR1, &action, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    const pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        State("child");
        _exit(0);
    }
    Write(2, "parent: the fork has returned\n", 30);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    State("parent");
    return 0;
}
