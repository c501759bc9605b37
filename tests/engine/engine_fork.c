/* An application that forks: "once", "twice", "threads N M" (N threads fork M times each),
   "cancelled" (a thread with a cancellation pending forks, which is no cancellation point, and
   is cancelled at its next cancellation point; then the main thread forks), or "state" (forks
   twice, with different signal masks and cancellation states, and prints both of the thread
   in the child and in the parent after each fork). Each child ends at once; the parent waits
   for it and stops with status 3 and a line on standard output when a child did not end with
   status 0. "term-handled", "term-ignored" and "term-blocked" fork once with a handler of SIGTERM,
   which writes "SIGTERM handled" on standard error, with SIGTERM ignored, or with SIGTERM
   blocked, which the parent unblocks after the fork. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_state.h"

static int ForkAndWait(void) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(0);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("child exited with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
        return -1;
    }
    return 0;
}

static int forksPerThread;

static void* Forker(void* arg) {
    for (int i = 0; i < forksPerThread; ++i)
        if (ForkAndWait() != 0) return (void*)1;
    return NULL;
}

static pid_t cancelledChild;

static void* CancelledForker(void* arg) {
    pthread_cancel(pthread_self());
    cancelledChild = fork();
    if (cancelledChild == 0) _exit(0);
    pause();
    return NULL;
}

static int Cancelled(void) {
    pthread_t thread;
    void* result = NULL;
    if (pthread_create(&thread, NULL, CancelledForker, NULL) != 0 || pthread_join(thread, &result) != 0) return 3;
    int status = 0;
    const int childEnded = cancelledChild > 0 && waitpid(cancelledChild, &status, 0) == cancelledChild &&
                           WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%s, then %s\n", childEnded ? "forked" : "fork did not return",
           result == PTHREAD_CANCELED ? "cancelled" : "not cancelled");
    fflush(stdout);
    return ForkAndWait() == 0 && childEnded ? 0 : 3;
}

static void PrintState(const char* who) {
    char line[512];
    StateLine(line, sizeof line, who);
    fputs(line, stdout);
    fflush(stdout);
}

static int ForkAndPrintState(void) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        PrintState("child");
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    PrintState("parent");
    return 0;
}

static int State(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    if (ForkAndPrintState() != 0) return 3;
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_SETMASK, &set, NULL);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    return ForkAndPrintState() == 0 ? 0 : 3;
}

static void OnTerm(int sig) {
    static const char text[] = "SIGTERM handled\n";
    if (write(2, text, sizeof text - 1) < 0) {
    }
}

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "term-handled") == 0 || strcmp(argv[1], "term-ignored") == 0)) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = strcmp(argv[1], "term-handled") == 0 ? OnTerm : SIG_IGN;
        sigaction(SIGTERM, &action, NULL);
        return ForkAndWait() == 0 ? 0 : 3;
    }
    if (argc == 2 && strcmp(argv[1], "term-blocked") == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, NULL);
        const int forked = ForkAndWait();
        pthread_sigmask(SIG_UNBLOCK, &set, NULL);
        return forked == 0 ? 0 : 3;
    }
    if (argc == 2 && strcmp(argv[1], "once") == 0) return ForkAndWait() == 0 ? 0 : 3;
    if (argc == 2 && strcmp(argv[1], "twice") == 0) return ForkAndWait() == 0 && ForkAndWait() == 0 ? 0 : 3;
    if (argc == 4 && strcmp(argv[1], "threads") == 0) {
        int n = atoi(argv[2]);
        forksPerThread = atoi(argv[3]);
        pthread_t threads[64];
        if (n < 1 || n > 64) return 2;
        for (int i = 0; i < n; ++i) pthread_create(&threads[i], NULL, Forker, NULL);
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            void* result;
            pthread_join(threads[i], &result);
            failed |= result != NULL;
        }
        return failed ? 3 : 0;
    }
    if (argc == 2 && strcmp(argv[1], "cancelled") == 0) return Cancelled();
    if (argc == 2 && strcmp(argv[1], "state") == 0) return State();
    fprintf(stderr, "usage: engine_fork once|twice|threads N M|cancelled|state|term-handled|term-ignored|term-blocked\n");
    return 2;
}
