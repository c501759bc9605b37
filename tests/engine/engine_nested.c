/* An application whose needed library forks in one of its fork handlers (engine_nested_lib.c):
   engine_nested POINT [goes-on] [on-thread], POINT one of none, prepare, parent, child. With
   SIGUSR1 blocked, it forks once (on a second thread, while the main thread waits, with
   on-thread), then forks again on a new thread that blocks SIGUSR2 as well. After each fork the
   child writes its signal mask and cancellation state and ends; the parent waits for it and
   writes its own. A process that the library's fork made and that carries on ends here too,
   with status 0. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_state.h"

void NestedForkArm(const char* point, int carriesOn);

static void State(const char* who, const char* fork) {
    char prefix[128], line[512];
    snprintf(prefix, sizeof prefix, "%s after the %s fork", who, fork);
    const int n = StateLine(line, sizeof line, prefix);
    if (write(1, line, (size_t)n) < 0) {
    }
}

static void* ForkOnce(void* name) {
    const pid_t pid = fork();
    if (pid < 0) {
        State("failed", name);
        return NULL;
    }
    if (pid == 0) {
        State("child", name);
        _exit(0);
    }
    /* A copy made by the library's fork in the parent handler returns here too, with the pid of
       a child that is not its own. */
    waitpid(pid, NULL, 0);
    State("parent", name);
    return NULL;
}

static void* SecondFork(void* unused) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    return ForkOnce("second");
}

int main(int argc, char** argv) {
    int goesOn = 0, onThread = 0;
    for (int i = 2; i < argc; ++i) {
        goesOn |= strcmp(argv[i], "goes-on") == 0;
        onThread |= strcmp(argv[i], "on-thread") == 0;
    }
    if (argc < 2) return 2;
    NestedForkArm(argv[1], goesOn);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    pthread_t thread;
    if (onThread) {
        if (pthread_create(&thread, NULL, ForkOnce, "first") != 0) return 3;
        pthread_join(thread, NULL);
    } else {
        ForkOnce("first");
    }
    if (pthread_create(&thread, NULL, SecondFork, NULL) != 0) return 3;
    pthread_join(thread, NULL);
    return 0;
}
