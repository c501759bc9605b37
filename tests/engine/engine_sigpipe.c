/* An application whose standard error is a closed pipe forks once and then looks at its own
   SIGPIPE state, which the fork tool's failed writes must leave as it was:
     default  reports whether a SIGPIPE is pending or blocked, then writes on standard error
              itself and is ended by SIGPIPE;
     handler  counts SIGPIPE in a handler: none before its own write, one after it;
     ignored  ignores SIGPIPE: its own write fails with EPIPE;
     pending  blocks SIGPIPE and raises one: it is still pending after the fork, and ends the
              application once unblocked;
     sent     counts SIGPIPE in a handler, blocks it and sends one to the whole process (which
              waits beside the fork's own on the forking thread): once unblocked, it is handled
              once.
   A second argument "nofile" takes every free descriptor before the fork. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_nofile.h"

static volatile sig_atomic_t handled = 0;
static void Count(int sig) { ++handled; }

static int Pending(void) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE);
}

static int Blocked(void) {
    sigset_t set;
    sigprocmask(SIG_BLOCK, NULL, &set);
    return sigismember(&set, SIGPIPE);
}

static void ForkOnce(void) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, NULL, 0);
}

static void WriteOwn(void) {
    ssize_t n = write(2, "app\n", 4);
    printf("own write: %s\n", n < 0 ? strerror(errno) : "written");
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "default";
    const int sent = strcmp(mode, "sent") == 0;
    if (strcmp(mode, "handler") == 0 || sent) signal(SIGPIPE, Count);
    if (strcmp(mode, "ignored") == 0) signal(SIGPIPE, SIG_IGN);
    if (strcmp(mode, "pending") == 0 || sent) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_BLOCK, &set, NULL);
        if (sent)
            kill(getpid(), SIGPIPE);
        else
            raise(SIGPIPE);
    }
    if (argc > 2 && strcmp(argv[2], "nofile") == 0 && TakeEveryDescriptor() != 0) return 2;
    ForkOnce();
    printf("after fork: pending %d, blocked %d, handled %d\n", Pending(), Blocked(), (int)handled);
    fflush(stdout);
    if (strcmp(mode, "pending") == 0 || sent) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        printf("still running, handled %d\n", (int)handled);
        return 0;
    }
    WriteOwn();
    printf("handled %d\n", (int)handled);
    return 0;
}
