/* A library whose constructor registers fork handlers (before the engine's runtime registers
   its own, so that they run inside the engine's part of a fork). NestedForkArm(point, goesOn)
   makes the handler of that point ("prepare", "parent" or "child") fork, the next time it runs
   in this process. The handler waits for its child and writes a line; the child writes a line and
   ends at once, or with goesOn returns from the handler and so carries on inside the outer
   fork. Lines go out in one write each, unbuffered. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* armedPoint = "";
static int goesOn;

static void Line(const char* text) {
    if (write(1, text, strlen(text)) < 0) {
    }
}

static void ForkIn(const char* point) {
    if (strcmp(armedPoint, point) != 0) return;
    armedPoint = "";
    const pid_t pid = fork();
    if (pid == 0) {
        char line[128];
        snprintf(line, sizeof line, "child of the fork in the %s handler\n", point);
        Line(line);
        if (!goesOn) _exit(0);
        return;
    }
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) != pid) status = -1;
    char line[128];
    snprintf(line, sizeof line, "fork in the %s handler: child status %d\n", point,
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    Line(line);
}

static void Prepare(void) { ForkIn("prepare"); }
static void Parent(void) { ForkIn("parent"); }
static void Child(void) { ForkIn("child"); }

__attribute__((constructor)) static void Register(void) { pthread_atfork(Prepare, Parent, Child); }

void NestedForkArm(const char* point, int carriesOn) {
    armedPoint = point;
    goesOn = carriesOn;
}
