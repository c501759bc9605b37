/* An application whose needed library makes a fault or a trap in each of its fork handlers
   (engine_mend_lib.c), which the application's own handler mends: engine_mend KIND, KIND one of
   bus (the handler of SIGBUS grows the library's memory file back), fpe (that of SIGFPE makes the
   divisor 1), ill (that of SIGILL steps over ud2), trap (that of SIGTRAP counts it). Forks three
   times; each child checks that its handlers' faults were all mended and ends; the parent waits
   for it, then writes the faults mended. Status 3 when a check fails. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern int MendFile;
extern long MendSize;
extern volatile int MendDivisor;
void MendArm(const char* kind);
int MendFaults(void);

static volatile int mended;

static void Mend(int sig, siginfo_t* info, void* context) {
    greg_t* r = ((ucontext_t*)context)->uc_mcontext.gregs;
    if (sig == SIGBUS && ftruncate(MendFile, MendSize) != 0) _exit(6);
    if (sig == SIGFPE) MendDivisor = 1;
    if (sig == SIGILL) r[REG_RIP] += 2;
    ++mended;
}

int main(int argc, char** argv) {
    const char* kinds[] = {"bus", "fpe", "ill", "trap"};
    const int signals[] = {SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    int sig = 0;
    for (int i = 0; i < 4; ++i)
        if (argc == 2 && strcmp(argv[1], kinds[i]) == 0) sig = signals[i];
    if (sig == 0) {
        fprintf(stderr, "usage: engine_mend bus|fpe|ill|trap\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = Mend;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, NULL);
    MendArm(argv[1]);
    for (int i = 0; i < 3; ++i) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) _exit(mended == 2 * i + 2 && MendFaults() == mended ? 0 : 5);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("fork %d: child ended with %d\n", i, status);
            return 3;
        }
    }
    printf("forks 3, %s faults mended %d of %d\n", argv[1], mended, MendFaults());
    return mended == 6 && MendFaults() == 6 ? 0 : 3;
}
