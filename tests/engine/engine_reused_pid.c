/* A double fork whose middle process's id is used again before the grandchild's identity check.
   Run as the first process of a new process-id namespace (unshare -Urpf --mount-proc), where it
   may choose the next id: the application forks a child, which forks the grandchild and exits;
   the application reaps the child and starts a new process under the child's id, a while later,
   then waits for the grandchild's end (the end of a pipe only the grandchild holds).
   The child sets DUZ_TEST_WAIT_REUSED=1 before it forks: the fork tool's test build then holds
   the grandchild's identity check until a live process has the child's id again. */
#include <signal.h>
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
        setenv("DUZ_TEST_WAIT_REUSED", "1", 1);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(done[0]);
            printf("grandchild ran\n");
            fflush(stdout);
            _exit(0);
        }
        _exit(grandchild > 0 ? 0 : 1);
    }
    close(done[1]);
    waitpid(child, NULL, 0);
    /* Start times count in clock ticks: the new process starts ticks after the grandchild. */
    usleep(100000);
    FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last || fprintf(last, "%d", (int)child - 1) < 0 || fclose(last) != 0) {
        printf("cannot choose the next process id\n");
        return 2;
    }
    fflush(stdout);
    int started[2];
    if (pipe(started) != 0) return 2;
    pid_t again = fork();
    if (again == 0) {
        close(done[0]);
        close(started[0]);
        if (write(started[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(started[1]);
    if (again != child) printf("the new process has id %d, not %d\n", (int)again, (int)child);
    char c;
    /* The new process runs (its fork's lines are out) once it has written. */
    if (read(started[0], &c, 1) != 1) printf("the new process did not start\n");
    while (read(done[0], &c, 1) > 0) {
    }
    kill(again, SIGKILL);
    waitpid(again, NULL, 0);
    printf("done\n");
    return 0;
}
