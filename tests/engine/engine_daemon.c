/* An application that becomes a daemon with daemon(3), which forks inside the C library: the
   parent ends at once; the daemon reports its environment's engine variables and ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(void) {
    printf("before daemon\n");
    fflush(stdout);
    if (daemon(1, 1) != 0) {
        perror("daemon");
        return 2;
    }
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) == 0 || strncmp(*e, "DUZ_ENGINE_", 11) == 0) printf("daemon sees %s\n", *e);
    printf("daemon ran in a new session: %s\n", getsid(0) == getpid() ? "yes" : "no");
    return 0;
}
