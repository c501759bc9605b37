/* An application that forks in signal handlers while it forks elsewhere:
     sigchld N T  a supervisor: its SIGCHLD handler reaps every ended worker and starts a new
                  one for each, N in all; the main thread starts 20 workers without waiting;
     timer N T    the handler of a timer that fires every 100 microseconds forks N times; the
                  main thread forks and waits 20 times.
   The main thread forks alone with the signals unblocked, so that a handler's fork may
   interrupt its own. Then, with T threads, each thread does the same 20 forks with the signals
   blocked while the handler makes N more forks on the main thread, which waits for them (the C
   library's fork is not reentrant in a process with threads: there a handler that forks must
   not interrupt a fork of its own thread). Outside the handlers a thread with the signals
   unblocked only forks and waits, so that a handler never interrupts the allocator or the
   streams. Every child ends at once with status 0. Prints the number of forks and of children
   that ended with status 0; stops with status 3 when a fork fails or a child ends otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kForksPerThread = 20 };
static int timerMode;
static int handlerLimit, handlerForks, forks, ended, failed, threadsDone; /* atomic */
static pthread_barrier_t ready;
static pthread_t mainThread;

static void Count(int* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST); }
static int Get(int* counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); }

static void Ended(int status) { Count(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? &ended : &failed); }

/* Forks a child that ends at once; waits for it in the timer mode (in the other, the handler
   reaps it). */
static void ForkChild(void) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) {
        Count(&failed);
        return;
    }
    Count(&forks);
    int status;
    if (timerMode && waitpid(pid, &status, 0) == pid) Ended(status);
}

/* Claims one of the handler's forks; false when all are made. */
static int Claim(void) {
    int n = Get(&handlerForks);
    while (n < Get(&handlerLimit))
        if (__atomic_compare_exchange_n(&handlerForks, &n, n + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 1;
    return 0;
}

static void Handler(int sig) {
    const int saved = errno;
    if (sig == SIGALRM) {
        if (Claim()) ForkChild();
    } else {
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
            Ended(status);
            if (Claim()) ForkChild();
        }
    }
    errno = saved;
}

static void Signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(how, &set, NULL);
}

static void ForkLoop(void) {
    for (int i = 0; i < kForksPerThread; ++i) ForkChild();
}

static void* Thread(void* arg) {
    pthread_barrier_wait(&ready);
    ForkLoop();
    Count(&threadsDone);
    pthread_kill(mainThread, timerMode ? SIGALRM : SIGCHLD); /* wakes the main thread's wait */
    return NULL;
}

/* Lets the handler run on the main thread until it has made limit forks, the threads are done
   and (sigchld) every worker has ended. */
static void Wait(int limit, int threads, int workers) {
    sigset_t unblocked;
    pthread_sigmask(SIG_BLOCK, NULL, &unblocked);
    sigdelset(&unblocked, SIGCHLD);
    sigdelset(&unblocked, SIGALRM);
    while (Get(&handlerForks) < limit || Get(&threadsDone) < threads ||
           (!timerMode && Get(&ended) + Get(&failed) < workers + limit))
        sigsuspend(&unblocked);
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "sigchld") != 0 && strcmp(argv[1], "timer") != 0)) {
        fprintf(stderr, "usage: engine_sigfork sigchld|timer N T\n");
        return 2;
    }
    timerMode = strcmp(argv[1], "timer") == 0;
    const int limit = atoi(argv[2]), threads = atoi(argv[3]);
    if (limit < 0 || threads < 0 || threads > 16) return 2;
    mainThread = pthread_self();
    Signals(SIG_BLOCK);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = Handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(timerMode ? SIGALRM : SIGCHLD, &action, NULL);
    if (timerMode) {
        const struct itimerval every = {{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &every, NULL);
    }

    __atomic_store_n(&handlerLimit, limit, __ATOMIC_SEQ_CST);
    Signals(SIG_UNBLOCK);
    ForkLoop();
    Signals(SIG_BLOCK);
    Wait(limit, 0, kForksPerThread);

    if (threads > 0) {
        pthread_t t[16];
        __atomic_store_n(&handlerLimit, 2 * limit, __ATOMIC_SEQ_CST);
        pthread_barrier_init(&ready, NULL, threads + 1);
        for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, Thread, NULL); /* signals blocked */
        pthread_barrier_wait(&ready);
        Wait(2 * limit, threads, (threads + 1) * kForksPerThread);
        for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
    }
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    int status;
    while (waitpid(-1, &status, 0) > 0) Ended(status);
    printf("forks %d, ended %d\n", Get(&forks), Get(&ended));
    return Get(&failed) ? 3 : 0;
}
