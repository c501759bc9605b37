// Preloaded into Marvolt by its tests: logs every write to standard output and standard error,
// in order, into the file named by MARVOLT_WRITE_LOG, as "<fd> <length>\n" and the bytes, before
// passing it on. Shows how the listing reaches the system, write by write. The further variables
// make the writes to standard output fail as a broken output would, counting them from 1:
//   MARVOLT_WRITE_FAIL=N    the Nth fails (it is still logged) with the error number
//                           MARVOLT_WRITE_ERRNO (default EIO);
//   MARVOLT_WRITE_SHORT=N   the Nth takes only the first half of its bytes, as a file system
//                           that fills up does before it fails with ENOSPC.
// And after the Nth write (MARVOLT_CHANGE_AT=N, once it has been passed on), or with N = 0 right
// after the program has mapped its first file (the listed one, as it is opened), they change
// what the program meets, at a point that does not depend on timing:
//   MARVOLT_TRUNCATE=PATH   PATH is truncated to nothing, as another program can cut short a
//                           file that is being listed;
//   MARVOLT_FAULT_OTHER=PATH  PATH (a page or more) is mapped, truncated to 0 and its first byte
//                           read: a SIGBUS on the pages of another file than the listed one;
//   MARVOLT_RAISE=SIGNAL    the program sends itself the signal of that number.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef ssize_t (*WRITE_FN)(int, const void*, size_t);

static WRITE_FN RealWrite(void) {
    static WRITE_FN real;
    if (real == NULL) real = (WRITE_FN)dlsym(RTLD_NEXT, "write");
    return real;
}

static void LogAll(int fd, const void* data, size_t n) {
    const char* p = data;
    while (n > 0) {
        ssize_t w = RealWrite()(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

static long Number(const char* name, long otherwise) {
    const char* value = getenv(name);
    return value ? atol(value) : otherwise;
}

typedef void* (*MMAP_FN)(void*, size_t, int, int, int, off_t);

static MMAP_FN RealMmap(void) {
    static MMAP_FN real;
    if (real == NULL) real = (MMAP_FN)dlsym(RTLD_NEXT, "mmap");
    return real;
}

static void Change(void) {
    const char* listed = getenv("MARVOLT_TRUNCATE");
    if (listed) truncate(listed, 0);
    const char* other = getenv("MARVOLT_FAULT_OTHER");
    const int otherFd = other ? open(other, O_RDWR | O_CLOEXEC) : -1;
    if (otherFd >= 0) {
        volatile const char* page = RealMmap()(NULL, 4096, PROT_READ, MAP_PRIVATE, otherFd, 0);
        if (page != MAP_FAILED && ftruncate(otherFd, 0) == 0) (void)page[0];
    }
    if (Number("MARVOLT_RAISE", 0) > 0) raise((int)Number("MARVOLT_RAISE", 0));
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    void* mapped = RealMmap()(address, length, protection, flags, fd, offset);
    static int changed = 0;
    if (fd >= 0 && !changed && getenv("MARVOLT_CHANGE_AT") && Number("MARVOLT_CHANGE_AT", 0) == 0) {
        changed = 1;
        Change();
    }
    return mapped;
}

ssize_t write(int fd, const void* data, size_t n) {
    static int log = -2;
    if (log == -2) {
        const char* path = getenv("MARVOLT_WRITE_LOG");
        log = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (log >= 0 && (fd == 1 || fd == 2)) {
        char header[64];
        int h = snprintf(header, sizeof header, "%d %zu\n", fd, n);
        LogAll(log, header, (size_t)h);
        LogAll(log, data, n);
    }
    static long failAt = -1, failErrno, shortAt, outWrites = 0;
    if (failAt == -1) {
        failAt = Number("MARVOLT_WRITE_FAIL", 0);
        failErrno = Number("MARVOLT_WRITE_ERRNO", EIO);
        shortAt = Number("MARVOLT_WRITE_SHORT", 0);
    }
    if (fd == 1 && ++outWrites == failAt) {
        errno = (int)failErrno;
        return -1;
    }
    if (fd == 1 && outWrites == shortAt && n >= 2) n /= 2;
    const ssize_t written = RealWrite()(fd, data, n);
    if (fd == 1 && outWrites == Number("MARVOLT_CHANGE_AT", 0)) Change();
    return written;
}
