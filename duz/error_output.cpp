#include "duz/error_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Writes all of size bytes, retrying after an interruption or a partial write. False on EPIPE.
bool WriteAll(int fd, const char* p, size_t size, bool& brokenPipe) {
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            brokenPipe = n < 0 && errno == EPIPE;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether sig is pending on the calling thread itself, not only on the whole process (which
// sigpending does not tell apart). When it cannot be told, true.
bool PendingOnThread(int sig) {
    const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[4096];
    size_t size = 0;
    while (size < sizeof text - 1) {
        ssize_t n = ::read(fd, text + size, sizeof text - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    text[size] = '\0';
    const char* line = std::strstr(text, "\nSigPnd:");
    if (!line) return true;
    char* end = nullptr;
    const unsigned long long mask = std::strtoull(line + std::strlen("\nSigPnd:"), &end, 16);
    return end == line + std::strlen("\nSigPnd:") || ((mask >> (sig - 1)) & 1) != 0;
}

// Writes size bytes on file descriptor 2 (in one write unless the descriptor takes less), with
// SIGPIPE blocked on the calling thread, as error_output.h says. Keeps errno.
void WriteWithoutSigpipe(const char* text, size_t size) {
    const int savedErrno = errno;
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) == 0;
    // A SIGPIPE pending on the thread (the application's own write raised it while it blocked
    // the signal) takes in the one that the write raises; one sent to the whole process waits
    // beside it.
    const bool pendingBefore = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const bool onThreadBefore = pendingBefore && PendingOnThread(SIGPIPE);
    bool brokenPipe = false;
    WriteAll(2, text, size, brokenPipe);
    if (masked) {
        // The write raised SIGPIPE on this thread: take it back (the thread's own comes first),
        // unless one was pending on the thread already (a standard signal does not queue twice,
        // so nothing was added then) or none was added beside the process's.
        if (brokenPipe && !onThreadBefore && (!pendingBefore || PendingOnThread(SIGPIPE))) {
            const struct timespec zero = {0, 0};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    errno = savedErrno;
}
}  // namespace

void DUZ_WriteError(const char* text, size_t size) { WriteWithoutSigpipe(text, size); }

void DUZ_WriteErrorLine(const char* text, size_t size) {
    const int savedErrno = errno;
    // One buffer, one write: short lines go out whole.
    char small[256];
    char* line = size + 1 <= sizeof small ? small : static_cast<char*>(std::malloc(size + 1));
    if (line) {
        std::memcpy(line, text, size);
        line[size] = '\n';
        WriteWithoutSigpipe(line, size + 1);
        if (line != small) std::free(line);
    }
    errno = savedErrno;
}
