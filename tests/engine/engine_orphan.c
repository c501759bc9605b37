/* A double fork whose middle process ends at once, so that the grandchild is orphaned: the
   application forks a child, which forks the grandchild and exits without waiting. The
   application waits for the grandchild's end (the end of a pipe that only the grandchild still
   holds), then for the child, and reports both: the child stays a zombie until then. Its name
   holds a parenthesis and what looks like other fields.
   With "reuse", run as the first process of a new process-id namespace (unshare -Urpf
   --mount-proc), where it may choose the next id: the application reaps the child first and
   starts a new process under the child's id, a while later, before the grandchild's end.
   The child sets DUZ_TEST_WAIT_ORPHANED=1 (DUZ_TEST_WAIT_REUSED=1) before it forks: the fork
   tool's test build then holds the grandchild's identity check until the child has ended (and
   a live process has its id again).
   With "ids MIDDLE [OLDER...]", run as process 1 of a new process-id namespace as well: the
   application first starts a process that waits under each OLDER id, in that order, then the
   double fork with the middle process under the id MIDDLE (the next id chosen back below the
   older ones where need be), and kills the waiting processes after the grandchild's end.
   With "nofile N", N such double forks run with no descriptor free (engine_nofile.h): each
   grandchild writes a byte into the pipe and ends; the application counts the bytes, then reaps
   the children. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_nofile.h"

/* Has the next process of the namespace get the id id; -1 when it cannot. */
static int ChooseNextId(pid_t id) {
    FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last || fprintf(last, "%d", (int)id - 1) < 0 || fclose(last) != 0) {
        printf("cannot choose the next process id\n");
        return -1;
    }
    return 0;
}

/* Starts a process that waits to be killed, under the process id id; -1 when it cannot. */
static pid_t StartUnderId(pid_t id, int keepClosed) {
    /* Start times count in clock ticks: the new process starts ticks after the grandchild. */
    usleep(100000);
    if (ChooseNextId(id) != 0) return -1;
    int started[2];
    if (pipe(started) != 0) return -1;
    fflush(stdout);
    pid_t again = fork();
    if (again == 0) {
        close(keepClosed);
        close(started[0]);
        if (write(started[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(started[1]);
    if (again != id) printf("the new process has id %d, not %d\n", (int)again, (int)id);
    /* The new process runs (its fork's lines are out) once it has written. */
    char c;
    if (again < 0 || read(started[0], &c, 1) != 1) printf("the new process did not start\n");
    close(started[0]);
    return again;
}

/* N double forks with no descriptor free; the children are reaped once every grandchild has
   ended, so that each is a zombie while its grandchild checks. */
static int WithoutDescriptors(int count, int done[2]) {
    if (count <= 0 || count > 1000 || TakeEveryDescriptor() != 0) return 2;
    fflush(stdout);
    int forked = 0;
    for (int i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
            setenv("DUZ_TEST_WAIT_ORPHANED", "1", 1);
            pid_t grandchild = fork();
            if (grandchild == 0) _exit(write(done[1], "g", 1) == 1 ? 0 : 1);
            _exit(grandchild > 0 ? 0 : 1);
        }
        ++forked;
    }
    close(done[1]);
    int ran = 0;
    char c;
    while (read(done[0], &c, 1) > 0) ++ran;
    int exited = 0, status;
    while (wait(&status) > 0) exited += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%d double forks, %d grandchildren ran, %d children exited with 0\n", forked, ran, exited);
    return 0;
}

int main(int argc, char** argv) {
    const int reuse = argc > 1 && strcmp(argv[1], "reuse") == 0;
    const int ids = argc > 2 && strcmp(argv[1], "ids") == 0;
    int done[2];
    if (pipe(done) != 0) return 2;
    if (argc > 2 && strcmp(argv[1], "nofile") == 0) return WithoutDescriptors(atoi(argv[2]), done);
    pid_t older[8];
    int olderCount = 0;
    for (int i = 3; ids && i < argc && olderCount < 8; ++i) {
        older[olderCount] = StartUnderId(atoi(argv[i]), done[1]);
        if (older[olderCount++] < 0) return 2;
    }
    if (ids && ChooseNextId(atoi(argv[2])) != 0) return 2;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 2;
    if (ids && child > 0 && child != atoi(argv[2])) printf("the child has id %d, not %s\n", (int)child, argv[2]);
    if (child == 0) {
        setenv(reuse ? "DUZ_TEST_WAIT_REUSED" : "DUZ_TEST_WAIT_ORPHANED", "1", 1);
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
    int status = 0;
    pid_t again = -1;
    if (reuse) {
        waitpid(child, &status, 0);
        again = StartUnderId(child, done[0]);
        if (again < 0) return 2;
    }
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    for (int i = 0; i < olderCount; ++i) {
        kill(older[i], SIGKILL);
        waitpid(older[i], NULL, 0);
    }
    if (reuse) {
        kill(again, SIGKILL);
        waitpid(again, NULL, 0);
    } else {
        waitpid(child, &status, 0);
    }
    printf("child exited with %d; grandchild done\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
