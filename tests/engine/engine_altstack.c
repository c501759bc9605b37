/* An application whose SIGUSR1 handler runs on a small alternate signal stack and forks:
     engine_altstack SIZE [sigpipe] [measure]
   The alternate stack is SIZE bytes right above an inaccessible page, so that a handler that
   needs more ends the process with SIGSEGV. The child ends at once; the parent waits for it and
   prints its status. With "sigpipe", SIGPIPE is blocked and pending twice while the handler
   forks, once on the thread (pthread_sigqueue, with a value) and once on the whole process
   (kill); once unblocked after the fork, each is handled once, and the handler prints the code
   and the value it gets. With "measure", the parent and the child print how many bytes of the
   alternate stack they used (the handler's frame and the fork). */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kFill = 0xa5 };
static unsigned char* stack;
static size_t stackSize;
static int measure;
static volatile sig_atomic_t handled = 0;
static int childStatus = -1;

/* The bytes of the alternate stack used below its top: those that no longer hold the fill. */
static size_t Used(void) {
    size_t i = 0;
    while (i < stackSize && stack[i] == kFill) ++i;
    return stackSize - i;
}

static void CountPipe(int sig, siginfo_t* info, void* context) {
    ++handled;
    char line[64];
    int n = snprintf(line, sizeof line, "SIGPIPE code %d value %d\n", info->si_code,
                     info->si_code == SI_QUEUE ? info->si_value.sival_int : 0);
    if (write(1, line, (size_t)n) < 0) {
    }
}

static void Forker(int sig) {
    pid_t pid = fork();
    if (pid == 0) {
        if (measure) {
            char line[64];
            int n = snprintf(line, sizeof line, "child used %zu\n", Used());
            if (write(1, line, (size_t)n) < 0) {
            }
        }
        _exit(0);
    }
    int status;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        childStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

int main(int argc, char** argv) {
    if (argc < 2 || atol(argv[1]) <= 0) {
        fprintf(stderr, "usage: engine_altstack SIZE [sigpipe] [measure]\n");
        return 2;
    }
    int sigpipe = 0;
    for (int i = 2; i < argc; ++i) {
        sigpipe |= strcmp(argv[i], "sigpipe") == 0;
        measure |= strcmp(argv[i], "measure") == 0;
    }
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    stackSize = (size_t)atol(argv[1]);
    const size_t mapped = (stackSize + page - 1) / page * page;
    unsigned char* area = mmap(NULL, page + mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED || mprotect(area, page, PROT_NONE) != 0) return 2;
    stack = area + page;
    memset(stack, kFill, stackSize);
    const stack_t alternate = {.ss_sp = stack, .ss_size = stackSize, .ss_flags = 0};
    if (sigaltstack(&alternate, NULL) != 0) {
        perror("sigaltstack");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = Forker;
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR1, &action, NULL);
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    if (sigpipe) {
        action.sa_sigaction = CountPipe;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGPIPE, &action, NULL);
        sigprocmask(SIG_BLOCK, &pipeSet, NULL);
        const union sigval value = {.sival_int = 7};
        pthread_sigqueue(pthread_self(), SIGPIPE, value);
        kill(getpid(), SIGPIPE);
    }
    fflush(stdout);
    raise(SIGUSR1);
    if (measure) printf("parent used %zu\n", Used());
    sigset_t pending;
    sigpending(&pending);
    const int wasPending = sigismember(&pending, SIGPIPE);
    fflush(stdout);
    sigprocmask(SIG_UNBLOCK, &pipeSet, NULL);
    printf("child exited with %d, SIGPIPE pending %d, handled %d\n", childStatus, wasPending, (int)handled);
    return 0;
}
