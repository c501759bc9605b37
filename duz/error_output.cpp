#include "duz/error_output.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {
// These writes run inside the application's forks, possibly in a signal handler on a small
// alternate stack: they keep to a few hundred bytes of stack. Signal sets are the kernel's (one
// bit per signal, bit sig - 1), not the C library's sigset_t of 128 bytes, and go straight to
// the system calls.
typedef unsigned long KernelSigset;

constexpr KernelSigset SignalBit(int sig) { return 1UL << (sig - 1); }

bool SetSignalMask(int how, const KernelSigset* set, KernelSigset* old) {
    return ::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSigset)) == 0;
}

// The signal of set that is pending on the calling thread (its own before the process's) taken
// into info, without waiting; -1 when none is.
long TakePending(KernelSigset set, siginfo_t* info) {
    const struct timespec zero = {0, 0};
    long sig;
    while ((sig = ::syscall(SYS_rt_sigtimedwait, &set, info, &zero, sizeof set)) < 0 && errno == EINTR) {
    }
    return sig;
}

// Queues sig with info to the calling thread itself (any si_code may be given there).
bool QueueToThread(int sig, siginfo_t* info) {
    return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), sig, info) == 0;
}

// The value that marks the probe of TakeFromThread.
const uintptr_t kProbe = 0x64757a2070726f62;  // "duz prob"

// With sig (a standard signal) blocked on the calling thread: takes the sig pending on the
// thread itself, if any, into info, leaving one pending on the whole process alone (sigpending
// does not tell the two apart). 1: one was taken; 0: none was pending on the thread; -1: this
// cannot be told (the probe cannot be sent).
// A probe, sig with a mark of its own, is queued to the thread: a standard signal already
// pending on the thread drops it. The kernel dequeues the thread's own signals before the
// process's, so the wait then takes the thread's own sig or the probe. No descriptor, no
// buffer. The probe has the code of kill (SI_USER), which is queued with its data even where
// the user's queued signals have reached RLIMIT_SIGPENDING (that of sigqueue would lose its
// mark there, and look like the application's).
int TakeFromThread(int sig, siginfo_t* info) {
    std::memset(info, 0, sizeof *info);
    info->si_signo = sig;
    info->si_code = SI_USER;
    info->si_pid = ::getpid();
    info->si_uid = ::getuid();
    info->si_value.sival_ptr = reinterpret_cast<void*>(kProbe);
    if (!QueueToThread(sig, info)) return -1;
    if (TakePending(SignalBit(sig), info) != sig) return -1;
    return info->si_code == SI_USER && info->si_value.sival_ptr == reinterpret_cast<void*>(kProbe) ? 0 : 1;
}

// Writes all of the pieces, retrying after an interruption or a partial write. False on an
// error; brokenPipe tells EPIPE.
bool WriteAll(int fd, struct iovec* piece, int count, bool& brokenPipe) {
    for (;;) {
        for (; count > 0 && piece->iov_len == 0; ++piece) --count;
        if (count == 0) return true;
        ssize_t n = ::writev(fd, piece, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            return false;
        }
        for (; count > 0 && static_cast<size_t>(n) >= piece->iov_len; ++piece) {
            n -= static_cast<ssize_t>(piece->iov_len);
            --count;
        }
        if (count > 0) {
            piece->iov_base = static_cast<char*>(piece->iov_base) + n;
            piece->iov_len -= static_cast<size_t>(n);
        }
    }
}

// Whether a SIGPIPE is pending on the calling thread itself, where SIGPIPE is blocked and one is
// pending on the thread or on the process: the thread's own is taken to tell them apart and
// queued again at once, with its own data. When this cannot be told, true.
__attribute__((noinline)) bool SigpipeOnThread() {
    siginfo_t info;
    const int taken = TakeFromThread(SIGPIPE, &info);
    if (taken > 0) QueueToThread(SIGPIPE, &info);
    return taken != 0;
}

// Takes back the SIGPIPE that a write of the calling thread raised (where SIGPIPE is blocked and
// none was pending on the thread before), not one sent to the whole process meanwhile, nor
// anything when the write raised none. pendingBefore: one was pending on the process then.
__attribute__((noinline)) void TakeBackSigpipe(bool pendingBefore) {
    siginfo_t info;
    if (TakeFromThread(SIGPIPE, &info) < 0 && !pendingBefore) TakePending(SignalBit(SIGPIPE), &info);
}

// Writes the pieces on file descriptor 2 (in one writev unless the descriptor takes less), with
// SIGPIPE blocked on the calling thread, as error_output.h says. Keeps errno.
void WriteWithoutSigpipe(struct iovec* pieces, int count) {
    const int savedErrno = errno;
    const KernelSigset pipeSet = SignalBit(SIGPIPE);
    KernelSigset oldMask = 0, pending = 0;
    const bool masked = SetSignalMask(SIG_BLOCK, &pipeSet, &oldMask);
    // A SIGPIPE pending on the thread (the application's own write raised it while it blocked
    // the signal, or one was sent to the thread) takes in the one that the write raises; one
    // sent to the whole process waits beside it.
    const bool pendingBefore = masked && ::syscall(SYS_rt_sigpending, &pending, sizeof pending) == 0 &&
                               (pending & pipeSet) != 0;
    // When it cannot be told, the write's own SIGPIPE is left pending with the other.
    const bool onThreadBefore = pendingBefore && SigpipeOnThread();
    bool brokenPipe = false;
    WriteAll(2, pieces, count, brokenPipe);
    if (masked) {
        // The write raised SIGPIPE on this thread: take it back, unless one was pending on the
        // thread already (a standard signal does not queue twice, so nothing was added then).
        if (brokenPipe && !onThreadBefore) TakeBackSigpipe(pendingBefore);
        SetSignalMask(SIG_SETMASK, &oldMask, nullptr);
    }
    errno = savedErrno;
}
}  // namespace

void DUZ_WriteError(const char* text, size_t size) {
    struct iovec piece = {const_cast<char*>(text), size};
    WriteWithoutSigpipe(&piece, 1);
}

void DUZ_WriteErrorLine(const char* text, size_t size) {
    char lineEnd = '\n';
    struct iovec pieces[2] = {{const_cast<char*>(text), size}, {&lineEnd, 1}};
    WriteWithoutSigpipe(pieces, 2);
}
