/* An application with its own allocator: malloc, calloc, realloc and free go through one lock
   over the C library's, and the lock is kept across every fork by fork handlers
   (pthread_atfork(lock, unlock, unlock)), the usual way to keep a heap sound in the child. The
   application forks once from the main thread, then, with "threads N", from N new threads
   twice each; each child allocates and ends. With "unloaded LIBRARY OTHER" it first loads both
   libraries, uses the first one's thread-local variable (whose memory comes from the
   allocator) and unloads that library again: the C library frees the memory on the thread's
   next look-up of thread-local data of a library loaded at run time (when the unloaded one is
   not the last one loaded). An allocation or a release on a thread that holds the lock (by fork
   handlers registered before the application's, which run while it holds it) would wait for
   ever: it is reported on standard error and ends the process with status 99 instead. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void __libc_free(void* p);

static pthread_mutex_t heap = PTHREAD_MUTEX_INITIALIZER;
static __thread int holding; /* the calling thread holds heap (an executable's own TLS needs no allocation) */

static void Lock(void) {
    if (holding) {
        static const char text[] = "allocation while the heap is locked for a fork\n";
        if (write(2, text, sizeof text - 1) < 0) {
        }
        _exit(99);
    }
    pthread_mutex_lock(&heap);
    holding = 1;
}

static void Unlock(void) {
    holding = 0;
    pthread_mutex_unlock(&heap);
}

void* malloc(size_t size) {
    Lock();
    void* p = __libc_malloc(size);
    Unlock();
    return p;
}

void* calloc(size_t count, size_t size) {
    Lock();
    void* p = __libc_calloc(count, size);
    Unlock();
    return p;
}

void* realloc(void* old, size_t size) {
    Lock();
    void* p = __libc_realloc(old, size);
    Unlock();
    return p;
}

void free(void* p) {
    Lock();
    __libc_free(p);
    Unlock();
}

static int ForkAndWait(void) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        char* p = malloc(64);
        if (p) strcpy(p, "child");
        free(p);
        _exit(p ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void* Forker(void* arg) { return (void*)(long)(ForkAndWait() != 0 || ForkAndWait() != 0); }

int main(int argc, char** argv) {
    pthread_atfork(Lock, Unlock, Unlock);
    int threads = argc == 3 && strcmp(argv[1], "threads") == 0 ? atoi(argv[2]) : 0;
    if (threads < 0 || threads > 16 || (argc != 1 && argc != 3 && argc != 4)) return 2;
    if (argc == 4 && strcmp(argv[1], "unloaded") == 0) {
        void* library = dlopen(argv[2], RTLD_NOW);
        char* (*data)(void) = library ? (char* (*)(void))dlsym(library, "ThreadData") : NULL;
        if (!data || !dlopen(argv[3], RTLD_NOW)) return 2;
        data()[0] = 1;
        dlclose(library);
    }
    int failed = ForkAndWait() != 0;
    pthread_t t[16];
    for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, Forker, NULL);
    for (int i = 0; i < threads; ++i) {
        void* result;
        pthread_join(t[i], &result);
        failed |= result != NULL;
    }
    printf("forks %d%s\n", 1 + 2 * threads, failed ? ", one failed" : "");
    return failed ? 3 : 0;
}
