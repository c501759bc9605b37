// Quennick: a duz tool that reports every fork of the application on standard error and checks
// the process ids that the kit reports in the parent and in the child.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>

#include "duz/fork.h"
#include "duz/knob.h"
#include "duz/lock.h"
#include "duz/start.h"
#include "image_model/img.h"

namespace {
DUZ_LOCK duzLock;
// The id of the process that is about to fork; written before each fork, read after it.
std::atomic<INT32> parent_pid{0};

// Writes text and a line end on standard error in one write, then flushes, so that lines of
// the parent and the child never interleave. Write errors are ignored.
void WriteLine(const char* text) {
    std::cerr.clear();
    std::cerr << (std::string(text) + '\n') << std::flush;
}

int Usage() {
    std::cerr << "This duz tool registers callbacks around fork().\n\n" << KNOB_BASE::StringKnobSummary() << std::endl;
    return -1;
}

void BeforeFork(THREADID tid, const CONTEXT* ctxt, void* arg) {
    DUZ_GetLock(&duzLock, static_cast<INT32>(tid + 1));
    WriteLine("TOOL: Before fork.");
    DUZ_ReleaseLock(&duzLock);
    parent_pid.store(DUZ_GetPid(), std::memory_order_relaxed);
}

void AfterForkInParent(THREADID tid, const CONTEXT* ctxt, void* arg) {
    DUZ_GetLock(&duzLock, static_cast<INT32>(tid + 1));
    WriteLine("TOOL: After fork in parent.");
    DUZ_ReleaseLock(&duzLock);
    if (DUZ_GetPid() != parent_pid.load(std::memory_order_relaxed)) {
        WriteLine("DUZ_GetPid() fails in parent process");
        exit(-1);
    }
}

void AfterForkInChild(THREADID tid, const CONTEXT* ctxt, void* arg) {
    DUZ_GetLock(&duzLock, static_cast<INT32>(tid + 1));
    WriteLine("TOOL: After fork in child.");
    DUZ_ReleaseLock(&duzLock);
    const INT32 saved = parent_pid.load(std::memory_order_relaxed);
    if (DUZ_GetPid() == saved || getppid() != saved) {
        WriteLine("DUZ_GetPid() fails in child process");
        exit(-1);
    }
}
}  // namespace

int main(int argc, char* argv[]) {
    DUZ_InitSymbols();
    if (DUZ_Init(argc, argv)) return Usage();
    DUZ_InitLock(&duzLock);
    DUZ_AddForkFunction(FPOINT_BEFORE, BeforeFork, nullptr);
    DUZ_AddForkFunction(FPOINT_AFTER_IN_PARENT, AfterForkInParent, nullptr);
    DUZ_AddForkFunction(FPOINT_AFTER_IN_CHILD, AfterForkInChild, nullptr);
    DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
    return 0;
}
