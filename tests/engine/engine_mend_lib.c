/* A library whose fork handlers each make a fault or a trap that the application's own handler
   mends (engine_mend.c). Its constructor registers the handlers (before the engine's runtime
   registers its own, so that they run inside the engine's part of a fork) and maps a page of a
   memory file. MendArm(kind) chooses what the prepare, parent and child handlers make:
     bus   shrink the page's file to nothing and write to the page: SIGBUS, until the file is
           grown back (MendFile, MendSize);
     fpe   divide by MendDivisor, set to 0 first: SIGFPE, until the divisor is made non-zero;
     ill   ud2 (two bytes): SIGILL, until the instruction is stepped over;
     trap  int3: SIGTRAP, reported after the instruction.
   Each handler counts the faults it made, as MendFaults gives them. */
#define _GNU_SOURCE
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

int MendFile = -1;
long MendSize;
volatile int MendDivisor;

static volatile char* page;
static const char* kind = "";
static volatile int faults;

static void Fault(void) {
    if (strcmp(kind, "bus") == 0) {
        if (ftruncate(MendFile, 0) != 0) _exit(4);
        page[0] = 1;
    } else if (strcmp(kind, "fpe") == 0) {
        MendDivisor = 0;
        int quotient = 7, remainder;
        __asm__ volatile("cltd; idivl %2" : "+a"(quotient), "=&d"(remainder) : "m"(MendDivisor));
    } else if (strcmp(kind, "ill") == 0) {
        __asm__ volatile("ud2");
    } else if (strcmp(kind, "trap") == 0) {
        __asm__ volatile("int3");
    } else {
        return;
    }
    ++faults;
}

/* Maps the page of a new memory file, at the same place once there is one. */
static void MapNewFile(void) {
    const int file = memfd_create("engine_mend", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, MendSize) != 0) _exit(4);
    void* p = mmap((void*)page, (size_t)MendSize, PROT_READ | PROT_WRITE, MAP_SHARED | (page ? MAP_FIXED : 0), file, 0);
    if (p == MAP_FAILED) _exit(4);
    if (MendFile >= 0) close(MendFile);
    MendFile = file;
    page = p;
}

/* The child's handler: the child first takes a file of its own, since the parent's handler
   shrinks the parent's file at the same time. */
static void FaultInChild(void) {
    if (strcmp(kind, "bus") == 0) MapNewFile();
    Fault();
}

__attribute__((constructor)) static void Start(void) {
    MendSize = sysconf(_SC_PAGESIZE);
    MapNewFile();
    pthread_atfork(Fault, Fault, FaultInChild);
}

void MendArm(const char* k) { kind = k; }
int MendFaults(void) { return faults; }
