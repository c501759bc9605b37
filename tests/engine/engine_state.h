/* For the applications of the engine's tests that show the state a fork leaves the thread in. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

/* "WHO: blocked S1 S2 ..., cancellation enabled|disabled" and a line end, the signals the calling
   thread blocks and its cancellation state, into line (of size bytes, 512 are enough); returns
   its length. */
static int StateLine(char* line, size_t size, const char* who) {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, NULL, &blocked);
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    pthread_setcancelstate(state, NULL);
    int n = snprintf(line, size, "%s: blocked", who);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&blocked, sig) == 1) n += snprintf(line + n, size - (size_t)n, " %d", sig);
    n += snprintf(line + n, size - (size_t)n, ", cancellation %s\n", state == PTHREAD_CANCEL_ENABLE ? "enabled" : "disabled");
    return n;
}
