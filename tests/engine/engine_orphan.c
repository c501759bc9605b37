/* A double fork whose middle process ends at once, so that the grandchild is orphaned: the
   application forks a child, which forks the grandchild and exits without waiting. The
   application waits for the child, then for the grandchild's end (the end of a pipe that only
   the grandchild still holds), and reports both.
   The child sets DUZ_TEST_WAIT_ORPHANED=1 before it forks: the fork tool's test build then
   delays the grandchild's identity check until the child has ended. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    int done[2];
    if (pipe(done) != 0) return 2;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        setenv("DUZ_TEST_WAIT_ORPHANED", "1", 1);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(done[0]);
            printf("grandchild ran, LD_PRELOAD %s\n", getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "(none)");
            fflush(stdout);
            _exit(0);
        }
        _exit(grandchild > 0 ? 0 : 1);
    }
    close(done[1]);
    int status = 0;
    waitpid(child, &status, 0);
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    printf("child exited with %d; grandchild done\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
