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

__attribute__((constructor)) static void Start(void) {
    MendSize = sysconf(_SC_PAGESIZE);
    MendFile = memfd_create("engine_mend", MFD_CLOEXEC);
    if (MendFile < 0 || ftruncate(MendFile, MendSize) != 0) _exit(4);
    void* p = mmap(NULL, (size_t)MendSize, PROT_READ | PROT_WRITE, MAP_SHARED, MendFile, 0);
    if (p == MAP_FAILED) _exit(4);
    page = p;
    pthread_atfork(Fault, Fault, Fault);
}

void MendArm(const char* k) { kind = k; }
int MendFaults(void) { return faults; }
