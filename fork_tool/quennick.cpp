// Quennick: a duz tool that reports every fork of the application on standard error and checks
// the process ids that the kit reports in the parent and in the child.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duz/error_output.h"
#include "duz/fork.h"
#include "duz/knob.h"
#include "duz/lock.h"
#include "duz/start.h"
#include "fork_tool/stat_path.h"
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

// Reads the file in small pieces (the check runs inside the application's fork, possibly on a
// small alternate signal stack) and parses the fields after the last ')' of the text, anew
// after each ')' met. False when the file cannot be read or holds no such fields.
bool ReadProcessStat(const char* path, ProcessStat& stat) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char piece[128];
    int field = 0;  // after a ')': the number of the field being read (the state is 3)
    bool inField = false;
    ssize_t n;
    while ((n = ::read(fd, piece, sizeof piece)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = piece[i];
            if (c == ')') {
                stat = ProcessStat();
                field = 2;
                inField = false;
            } else if (field == 0) {  // the process id and the name
            } else if (c == ' ' || c == '\n') {
                inField = false;
            } else {
                if (!inField) ++field;
                inField = true;
                const unsigned digit = static_cast<unsigned>(c - '0');
                if (field == 3) stat.state = c;
                if (field == 9 && digit < 10) stat.flags = stat.flags * 10 + digit;
                if (field == 22 && digit < 10) stat.start = stat.start * 10 + digit;
            }
        }
    }
    ::close(fd);
    return n == 0 && field > 22;
}

// Whether the process that saved pid before this process was forked has ended or is ending
// (gone, a zombie, or exiting), or pid already names another process, one started after this
// one. When the parent of a new child ends, the child is handed to another process at once, so
// that getppid() no longer gives the parent's id although the fork worked. True as well when
// /proc/PID/stat cannot be read: the process is gone, or the check cannot be made (no /proc, no
// descriptor free), and the fork is then taken as sound.
bool ProcessHasEnded(INT32 pid) {
    if (pid <= 0) return false;
    char path[32];
    StatPath(pid, path);
    ProcessStat stat, self;
    if (!ReadProcessStat(path, stat)) return true;
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' || (stat.flags & kExiting) != 0) return true;
    return !ReadProcessStat("/proc/self/stat", self) || stat.start > self.start;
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
    // unless that process has ended already (a parent that exits right after forking) or that
    // cannot be told (see ProcessHasEnded). A parent that is not in the child's process-id
    // namespace (the child was forked into a new one, or into one its parent joined for its
    // children) is not visible there: getppid() gives 0, and the saved id, which belongs to the
    // parent's namespace, can be compared with neither the child's id nor its parent's.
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
