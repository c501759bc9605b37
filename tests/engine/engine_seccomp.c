/* An application in the manner of a sandbox: engine_seccomp CALL, CALL one of getpid,
   rt_sigaction, getppid. A seccomp filter turns that system call into SIGSYS, and the program's
   SIGSYS handler emulates it: it makes the call again with a mark in its sixth argument, which
   the filter lets through, and gives its result as the call's. The program makes the call once
   and checks that it trapped, then forks three times; each child checks its process id, its
   parent's and the action of SIGSYS (one of the three calls traps), and ends; the parent waits
   for it. Status 3 when a check fails, 77 with a line on standard error where no seccomp filter
   can be installed. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

enum { kMark = 0x5ecc0de };
static volatile int traps;

static void OnSys(int sig, siginfo_t* info, void* context) {
    greg_t* r = ((ucontext_t*)context)->uc_mcontext.gregs;
    const int saved = errno;
    const long result = syscall(info->si_syscall, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8], (long)kMark);
    r[REG_RAX] = result == -1 ? -errno : result;
    ++traps;
    errno = saved;
}

static int Checks(pid_t parent) {
    struct sigaction action;
    return getpid() != parent && getppid() == parent && sigaction(SIGSYS, NULL, &action) == 0 &&
           action.sa_sigaction == OnSys;
}

int main(int argc, char** argv) {
    const char* names[] = {"getpid", "rt_sigaction", "getppid"};
    const int numbers[] = {SYS_getpid, SYS_rt_sigaction, SYS_getppid};
    int nr = -1;
    for (int i = 0; i < 3; ++i)
        if (argc == 2 && strcmp(argv[1], names[i]) == 0) nr = numbers[i];
    if (nr < 0) {
        fprintf(stderr, "usage: engine_seccomp getpid|rt_sigaction|getppid\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = OnSys;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSYS, &action, NULL);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[5])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMark, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "no seccomp filter: %s\n", strerror(errno));
        return 77;
    }
    const pid_t self = getpid(), parent = getppid();
    struct sigaction seen;
    if (self <= 0 || parent <= 0 || sigaction(SIGSYS, NULL, &seen) != 0 || seen.sa_sigaction != OnSys || traps != 1) {
        printf("%s: not emulated (%d traps)\n", argv[1], traps);
        return 3;
    }
    printf("%s trapped and emulated\n", argv[1]);
    fflush(stdout);
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(Checks(self) ? 0 : 5);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("fork %d: child ended with %d\n", i, status);
            return 3;
        }
    }
    printf("forks 3\n");
    return 0;
}
