// Test build of the fork tool: its calls of DUZ_GetPid, DUZ_GetLock and DUZ_AddForkFunction are renamed to these
// functions (see tests/engine.cmake). Driven by the environment:
//   DUZ_TEST_BREAK_PID=parent|child  the first call after a fork in that process lies, so that
//                                    the identity check of that process fails;
//   DUZ_TEST_SHOW_OWNER=1            every lock taken writes "TEST: lock owner N";
//   DUZ_TEST_SHOW_MASK=1             after each callback the tool registers, a callback of the
//                                    same point writes "TEST: POINT mask S1 S2 ...", the signals
//                                    of the register state's mask (POINT: before, parent, child);
//   DUZ_TEST_WAIT_ORPHANED=1         in a new child, the first call after the fork waits (up to
//                                    a minute) until the parent has ended and the child has
//                                    been handed to another process.
//   DUZ_TEST_WAIT_REUSED=1           likewise, until a live process has the parent's id again.
//   DUZ_TEST_NO_LOCK=1               the tool's own lock is never taken: a tool without a lock
//                                    of its own around its lines.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "duz/fork.h"
#include "duz/lock.h"
#include "duz/start.h"

namespace {
INT32 forkingPid = 0;

bool Wanted(const char* variable, const char* value) {
    const char* v = std::getenv(variable);
    return v && std::strcmp(v, value) == 0;
}

// Whether pid names a process that runs (neither a zombie nor gone).
bool Runs(INT32 pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    return p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X' && p[2] != '\0';
}
// Writes the signals of the mask in the register state given to the callback: one write, no
// allocation (the callbacks run inside the application's fork).
void ShowMask(THREADID, const CONTEXT* ctxt, void* point) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "TEST: %s mask", static_cast<const char*>(point));
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&ctxt->_uc.uc_sigmask, sig) == 1)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %d", sig);
    line[n++] = '\n';
    if (::write(2, line, static_cast<size_t>(n)) < 0) {
    }
}
}  // namespace

bool TestAddForkFunction(FPOINT point, FORK_CALLBACK callback, void* arg) {
    static char names[][8] = {"before", "parent", "child"};
    const bool added = DUZ_AddForkFunction(point, callback, arg);
    if (added && Wanted("DUZ_TEST_SHOW_MASK", "1")) DUZ_AddForkFunction(point, ShowMask, names[point]);
    return added;
}

INT32 TestGetPid() {
    const INT32 pid = DUZ_GetPid();
    if (forkingPid == 0) {  // before the fork
        forkingPid = pid;
        return pid;
    }
    const INT32 saved = forkingPid;
    forkingPid = 0;
    const struct timespec pause = {0, 1000000};
    if (pid != saved && Wanted("DUZ_TEST_WAIT_ORPHANED", "1"))
        for (int i = 0; i < 60000 && getppid() == saved; ++i) nanosleep(&pause, nullptr);
    if (pid != saved && Wanted("DUZ_TEST_WAIT_REUSED", "1"))
        for (int i = 0; i < 60000 && (getppid() == saved || !Runs(saved)); ++i) nanosleep(&pause, nullptr);
    if (pid == saved && Wanted("DUZ_TEST_BREAK_PID", "parent")) return pid + 1;
    if (pid != saved && Wanted("DUZ_TEST_BREAK_PID", "child")) return saved;
    return pid;
}

void TestGetLock(DUZ_LOCK* lock, INT32 owner) {
    if (Wanted("DUZ_TEST_NO_LOCK", "1")) return;  // its release leaves the free lock free
    DUZ_GetLock(lock, owner);
    if (Wanted("DUZ_TEST_SHOW_OWNER", "1")) {
        std::string line = "TEST: lock owner " + std::to_string(owner) + "\n";
        if (::write(2, line.data(), line.size()) < 0) {
        }
    }
}
