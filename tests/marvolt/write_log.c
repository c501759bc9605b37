// Preloaded into Marvolt by its tests: logs every write to standard output and standard error,
// in order, into the file named by MARVOLT_WRITE_LOG, as "<fd> <length>\n" and the bytes, before
// passing it on. Shows how the listing reaches the system, write by write. The further variables
// make the writes to standard output fail as a broken output would, counting them from 1:
//   MARVOLT_WRITE_FAIL=N    the Nth fails (it is still logged) with the error number
//                           MARVOLT_WRITE_ERRNO (default EIO);
//   MARVOLT_WRITE_SHORT=N   the Nth takes only the first half of its bytes, as a file system
//                           that fills up does before it fails with ENOSPC.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    return RealWrite()(fd, data, n);
}
