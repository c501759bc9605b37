/* An application whose needed library keeps a write barrier in its fork handlers
   (engine_barrier_lib.c). Forks three times; each child checks that the library's child handler
   marked the page and ends; the parent waits for it, then writes the barrier's faults and the
   mark. Status 3 when a child did not end with status 0. */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int BarrierFaults(void);
int BarrierMark(void);

int main(void) {
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(BarrierMark() == 3 && BarrierFaults() == 2 * i + 2 ? 0 : 5);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("fork %d: child ended with %d\n", i, status);
            return 3;
        }
    }
    printf("forks 3, barrier faults %d, mark %d\n", BarrierFaults(), BarrierMark());
    return 0;
}
