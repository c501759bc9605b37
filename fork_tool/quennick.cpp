// Quennick: a duz tool that reports every fork of the application on standard error and checks
// the process ids that the kit reports in the parent and in the child.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duz/error_output.h"
#include "duz/fork.h"
#include "duz/knob.h"
#include "duz/lock.h"
#include "duz/start.h"
#include "image_model/img.h"

namespace {
DUZ_LOCK duzLock;
// The id of the process that is about to fork; written before each fork, read after it.
std::atomic<INT32> parent_pid{0};

// Writes text and a line end on standard error in one write, so that lines of the parent and
// the child never interleave. It goes straight to file descriptor 2: the application's
// std::cerr keeps its formatting, flags and buffered text. Write errors are ignored, and a
// closed pipe does not end the application.
void WriteLine(const char* text) { DUZ_WriteErrorLine(text, std::strlen(text)); }

// What the check needs of /proc/PID/stat: "pid (name) state ppid pgrp session tty_nr tpgid
// flags ... starttime ..." (the name may hold anything, parentheses and blanks included).
struct ProcessStat {
    char state = 0;
    unsigned long flags = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

bool ReadProcessStat(const char* path, ProcessStat& stat) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (!p || p[1] != ' ' || p[2] == '\0') return false;
    p += 2;
    for (int field = 3; p; ++field) {  // p: the start of field number field (the state is 3)
        if (field == 3) stat.state = *p;
        if (field == 9) stat.flags = std::strtoul(p, nullptr, 10);
        if (field == 22) {
            stat.start = std::strtoull(p, nullptr, 10);
            return true;
        }
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    return false;
}

// Whether the process that saved pid before this process was forked has ended or is ending
// (gone, a zombie, or exiting), or pid already names another process, one started after this
// one. When the parent of a new child ends, the child is handed to another process at once, so
// that getppid() no longer gives the parent's id although the fork worked. Without /proc only
// a process that is gone counts.
bool ProcessHasEnded(INT32 pid) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    ProcessStat stat, self;
    if (!ReadProcessStat(path, stat)) return ::kill(pid, 0) != 0 && errno == ESRCH;
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' || (stat.flags & kExiting) != 0) return true;
    return ReadProcessStat("/proc/self/stat", self) && stat.start > self.start;
}

int Usage() {
    const std::string text = "This duz tool registers callbacks around fork().\n\n" + KNOB_BASE::StringKnobSummary();
    DUZ_WriteErrorLine(text.data(), text.size());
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
    // The child must have a new process id and be the child of the process that saved its id,
    // unless that process has ended already (a parent that exits right after forking). A
    // parent that is not in the child's process-id namespace (the child was forked into a new
    // one, or into one its parent joined for its children) is not visible there: getppid()
    // gives 0, and the saved id, which belongs to the parent's namespace, can be compared with
    // neither the child's id nor its parent's.
    const INT32 saved = parent_pid.load(std::memory_order_relaxed);
    const INT32 pid = DUZ_GetPid();
    const pid_t ppid = getppid();
    if (ppid != 0 && (pid == saved || (ppid != saved && !ProcessHasEnded(saved)))) {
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
