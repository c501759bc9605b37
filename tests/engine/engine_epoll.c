/* An application without a signal handler: engine_epoll MODE N. A worker thread waits in
   epoll_wait for a pipe while the main thread forks N children that end at once, 20 at a time
   (then it waits for those 20); then it wakes the worker through the pipe. The worker counts
   the waits that a signal interrupted (EINTR). MODE: "sigchld" (only the children's SIGCHLD,
   at its default), "sigwinch" (another process, forked first, sends SIGWINCH, at its default,
   to this one over and over while it forks), "ignored-usr1" (the same with SIGUSR1, which the
   application ignores). Prints the forks and the interruptions; status 3 when a wait was
   interrupted or a child did not end with status 0. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kBatch = 20 };
static int wake[2], epoll;
static int interrupted;

static void* Worker(void* unused) {
    struct epoll_event event;
    for (;;) {
        const int n = epoll_wait(epoll, &event, 1, -1);
        if (n > 0) return NULL;
        if (n < 0 && errno == EINTR)
            ++interrupted;
        else
            return (void*)1;
    }
}

/* A process that sends sig to parent over and over until it is killed; returns once it has
   sent the first. */
static pid_t Sender(int sig) {
    const pid_t parent = getpid();
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        kill(parent, sig);
        if (write(ready[1], "s", 1) != 1) _exit(1);
        close(ready[1]);
        while (kill(parent, sig) == 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    char c;
    const int started = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return started ? pid : -1;
}

int main(int argc, char** argv) {
    const int forks = argc == 3 ? atoi(argv[2]) : 0;
    int sig = 0;
    if (argc == 3 && strcmp(argv[1], "sigwinch") == 0) sig = SIGWINCH;
    if (argc == 3 && strcmp(argv[1], "ignored-usr1") == 0) sig = SIGUSR1;
    if (forks <= 0 || (sig == 0 && strcmp(argv[1], "sigchld") != 0)) {
        fprintf(stderr, "usage: engine_epoll sigchld|sigwinch|ignored-usr1 N\n");
        return 2;
    }
    if (sig == SIGUSR1) signal(SIGUSR1, SIG_IGN);
    struct epoll_event event = {.events = EPOLLIN};
    pthread_t worker;
    if (pipe(wake) != 0 || (epoll = epoll_create1(0)) < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake[0], &event) != 0 ||
        pthread_create(&worker, NULL, Worker, NULL) != 0)
        return 4;
    const pid_t sender = sig ? Sender(sig) : 0;
    if (sender < 0) return 4;
    int failed = 0;
    for (int done = 0; done < forks; done += kBatch) {
        pid_t batch[kBatch];
        const int n = forks - done < kBatch ? forks - done : kBatch;
        for (int i = 0; i < n; ++i)
            if ((batch[i] = fork()) == 0) _exit(0);
        for (int i = 0; i < n; ++i) {
            int status = -1;
            if (batch[i] < 0 || waitpid(batch[i], &status, 0) != batch[i] || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                ++failed;
        }
    }
    if (sender > 0) {
        kill(sender, SIGKILL);
        waitpid(sender, NULL, 0);
    }
    void* result = NULL;
    if (write(wake[1], "w", 1) != 1 || pthread_join(worker, &result) != 0 || result != NULL) return 4;
    printf("forks %d, failed %d, waits interrupted %d\n", forks, failed, interrupted);
    return failed || interrupted ? 3 : 0;
}
