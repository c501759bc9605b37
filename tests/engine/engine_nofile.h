/* For the applications of the engine's tests that run with no descriptor free, as a server at
   its RLIMIT_NOFILE does. */
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

/* Lowers the soft RLIMIT_NOFILE to 64 (when it is higher) and takes every descriptor still free
   below it: afterwards no open, pipe or dup succeeds (EMFILE). 0, or -1 when that fails. */
static int TakeEveryDescriptor(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur > 64) {
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    }
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    return errno == EMFILE ? 0 : -1;
}
