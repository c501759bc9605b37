/* A library in the manner of a collector with a write barrier. Its constructor maps a page and
   keeps it write-protected; its SIGSEGV handler takes a write to that page as the barrier's
   fault: it counts it and unprotects the page, and the write is made again. Its fork handlers,
   registered in the constructor (before the engine's runtime registers its own, so that they
   run inside the engine's part of a fork), protect the page again and write a mark to it, as a
   collector records its state around a fork. Any other SIGSEGV ends the process as it would
   without the handler. */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile char* page;
static long pageSize;
static volatile int faults;

static void OnFault(int sig, siginfo_t* info, void* context) {
    const char* at = info->si_addr;
    if (page && at >= (const char*)page && at < (const char*)page + pageSize &&
        mprotect((void*)page, (size_t)pageSize, PROT_READ | PROT_WRITE) == 0) {
        ++faults;
        return;
    }
    signal(SIGSEGV, SIG_DFL); /* the instruction faults again, and ends the process */
}

static void Mark(int value) {
    mprotect((void*)page, (size_t)pageSize, PROT_READ);
    page[0] = (char)value;
}

static void Prepare(void) { Mark(1); }
static void Parent(void) { Mark(2); }
static void Child(void) { Mark(3); }

__attribute__((constructor)) static void Start(void) {
    pageSize = sysconf(_SC_PAGESIZE);
    void* p = mmap(NULL, (size_t)pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(4);
    page = p;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, NULL);
    pthread_atfork(Prepare, Parent, Child);
}

/* The barrier's faults in this process (its parent's before the fork included), and the mark. */
int BarrierFaults(void) { return faults; }
int BarrierMark(void) { return page[0]; }
