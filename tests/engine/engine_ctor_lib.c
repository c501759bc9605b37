/* A library whose constructor runs a program that forks once (FORKER) and waits for it. The
   constructor runs before the engine's runtime has taken its variables out of the environment. */
#include <sys/wait.h>
#include <unistd.h>

__attribute__((constructor)) static void RunForker(void) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(FORKER, FORKER, "once", (char*)0);
        _exit(127);
    }
    if (pid > 0) waitpid(pid, 0, 0);
}

void EngineCtorLib(void) {}
