/* A double fork whose middle process ends at once, so that the grandchild is orphaned: the
   application forks a child, which forks the grandchild and exits without waiting. The
   application waits for the grandchild's end (the end of a pipe that only the grandchild still
   holds), then for the child, and reports both: the child stays a zombie until then. Its name
   holds a parenthesis and what looks like other fields.
   The child sets DUZ_TEST_WAIT_ORPHANED=1 before it forks: the fork tool's test build then
   delays the grandchild's identity check until the child has ended. */
#include <stdio.h>
#include <sys/prctl.h>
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
        prctl(PR_SET_NAME, "o) S 0 0 0 0 0", 0, 0, 0);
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
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child exited with %d; grandchild done\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
