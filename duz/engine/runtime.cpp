// The engine's runtime, preloaded into the application by the duz launcher. Before the
// application's own code runs, it takes the engine's variables out of the environment, loads
// the tool named by the engine's command line, and calls the tool's main with that command
// line. DUZ_StartProgram in the tool comes back here and the application starts; if main
// returns instead, the process exits with main's result. Afterwards every fork of the
// application that runs the C library's fork handlers (fork, daemon, forkpty, ...) runs the
// tool's fork functions around it.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duz/client.h"
#include "duz/engine/engine_env.h"
#include "duz/error_output.h"

extern char** environ;

namespace {
typedef int (*TOOL_MAIN)(int, char**);
typedef CLIENT_INT* (*CLIENT_INT_FUNCTION)();

// Exit status of a failure of the runtime before the application starts.
constexpr int kStatusFailure = 1;

DUZ_ENGINE engine;
CLIENT_INT* client = nullptr;
std::atomic<bool> started{false};
// Set while the tool's main runs on the main thread: DUZ_StartProgram jumps back from there.
bool inToolMain = false;
jmp_buf startJump;

// The runtime's thread-local variables are read inside the application's forks, where nothing
// may allocate: a preloaded library's own are placed beside the C library's at start and read
// without a call (no __tls_get_addr).
#define DUZ_STATIC_TLS __attribute__((tls_model("initial-exec"))) thread_local

// Thread ids: 0 for the main thread, then 1, 2, ... in the order in which threads are first seen.
DUZ_STATIC_TLS int threadId = -1;
std::atomic<int> nextThreadId{1};

// The forking thread's id and register state, from the fork's prepare handler to its parent or
// child handler (the same thread runs both).
DUZ_STATIC_TLS THREADID forkTid;
DUZ_STATIC_TLS CONTEXT forkContext;

// Writes "duz: " and the texts as one line on standard error and ends the process. (The runtime
// keeps clear of the C++ library, which an application that does not use it need not load.)
[[noreturn]] void Fail(const char* a, const char* b = "", const char* c = "") {
    char line[4096];
    const int n = std::snprintf(line, sizeof line, "duz: %s%s%s", a, b, c);
    std::fflush(stdout);
    DUZ_WriteErrorLine(line, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1));
    ::_exit(kStatusFailure);
}

THREADID CurrentThreadId() {
    if (threadId < 0) threadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return static_cast<THREADID>(threadId);
}

// A non-negative decimal number that fits an int, or -1.
long Number(const char* text) {
    if (!text) return -1;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    return errno != 0 || end == text || *end != '\0' || n < 0 || n > INT32_MAX ? -1 : n;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The value of the variable name in the environment block, or null. Read from the block
// itself: the application may define getenv, setenv and unsetenv of its own (bash does), which
// work only once its main has run.
const char* Variable(const char* name) {
    const size_t length = std::strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
    return nullptr;
}

// Takes the engine's variables out of the environment block and gives each LD_PRELOAD entry
// back its user's value (or removes the one the launcher added), editing the block in place, so
// that the application's main and every program it runs see the user's environment. Returns
// the descriptor of the command-line file, or -1 when the runtime was not started by the
// launcher or runs in a program that the application started before the runtime came to clean
// the environment (a library's constructor may do so). The descriptor is not touched then: the
// program may use that number for a file of its own.
int TakeEnvironment() {
    const char* fdText = Variable(kEngineFdVar);
    if (!fdText || !environ) return -1;
    const long fd = Number(fdText);
    const long pid = Number(Variable(kEnginePidVar));
    // The launcher keeps the value of each of the user's LD_PRELOAD entries, in their order, in a
    // "DUZ_ENGINE_LD_PRELOAD=value" entry, which holds "LD_PRELOAD=value" at its end. The n-th
    // LD_PRELOAD entry gets the n-th kept one; an entry beyond them (the launcher's own, when
    // the user had none) is marked with the engine's prefix, and goes with the engine's
    // variables.
    static char removed[] = "DUZ_ENGINE_";
    const size_t prefixLength = std::strlen(kEngineVarPrefix);
    const size_t keptLength = std::strlen(kEngineUserPreloadVar);
    char** kept = environ;
    for (char** e = environ; *e; ++e) {
        if (!StartsWith(*e, "LD_PRELOAD=")) continue;
        while (*kept && !(StartsWith(*kept, kEngineUserPreloadVar) && (*kept)[keptLength] == '=')) ++kept;
        *e = *kept ? *kept++ + prefixLength : removed;
    }
    char** out = environ;
    for (char** e = environ; *e; ++e)
        if (!StartsWith(*e, kEngineVarPrefix)) *out++ = *e;
    *out = nullptr;
    if (pid != static_cast<long>(::getpid())) return -1;
    return static_cast<int>(fd);
}

// Reads the engine's command line from the launcher's sealed memory file and closes it. The
// vector and its texts live as long as the process. False, with the descriptor left alone,
// when the descriptor is not such a file or the text names no tool (a stale variable, a
// process id used again): the program then runs without a tool.
bool ReadCommandLine(int fd, int& argc, char**& argv) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st;
    if (seals < 0 || (seals & DUZ_ENGINE_SEALS) != DUZ_ENGINE_SEALS || ::fstat(fd, &st) != 0 || st.st_size <= 0)
        return false;
    size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, text + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::free(text);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    text[size] = '\0';
    argc = 0;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == '\0') ++argc;
    argv = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!argv) {
        std::free(text);
        return false;
    }
    char* p = text;
    for (int i = 0; i < argc; ++i) {
        argv[i] = p;
        p += std::strlen(p) + 1;
    }
    ::close(fd);
    return true;
}

// The tool's path: the element after the first "-t", or null.
const char* ToolPath(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-t") == 0) return argv[i + 1];
    return nullptr;
}

// The symbol name (version Base) defined by the tool itself, or null.
void* ToolSymbol(void* handle, const char* name) {
    void* sym = ::dlvsym(handle, name, "Base");
    if (!sym) return nullptr;
    struct link_map* toolMap = nullptr;
    struct link_map* symMap = nullptr;
    Dl_info info;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &toolMap) != 0 ||
        !::dladdr1(sym, &info, reinterpret_cast<void**>(&symMap), RTLD_DL_LINKMAP) || symMap != toolMap)
        return nullptr;
    return sym;
}

void StartProgram() {
    if (!inToolMain || threadId != 0)
        Fail("DUZ_StartProgram() must be called by the tool's main, on the thread that runs it");
    started.store(true, std::memory_order_release);
    longjmp(startJump, 1);
}

// Fork handlers of the C library, so that every fork that runs them is seen once, whether the
// application calls fork or a function that forks inside the C library (daemon, forkpty). The
// prepare handler runs on the forking thread right before the process is copied (handlers
// registered later run before it), the parent and child handlers right after, on that thread.
// The client lock is taken in the prepare handler and kept across the copy.
// From the start of the prepare handler to the end of the parent or child handler (the engine's
// part of the fork: the tool's callbacks and the copy) the forking thread defers the signals
// whose action runs a handler of the application, and disables cancellation, and restores both
// afterwards. A signal deferred meanwhile is handled once that part is done, where without the
// engine a signal that arrived during the copy would be (before the application's own parent
// and child handlers), so that no such handler runs inside the callbacks, and a fork that a
// handler makes is reported like any other. Every other signal keeps the application's mask:
// - Faults and traps (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are never blocked: the
//   kernel ends a process whose thread faults while it blocks the fault's signal, where the
//   application's handler would mend the fault (a collector's write barrier in a library's fork
//   handler, a sandbox's seccomp filter that traps a call the engine or the tool makes). Their
//   handlers run inside the engine's part, as they would without the engine.
// - An ignored signal (SIG_IGN, or the default where it ignores: SIGCHLD, SIGURG, SIGWINCH,
//   SIGCONT) is dropped when it is sent, unless the thread it is aimed at blocks it: then it is
//   queued and wakes another thread (an epoll_wait returns EINTR). Left unblocked, it is dropped
//   as without the engine. (SIGCONT continues a stopped process when it is sent, blocked or
//   not; only a handler of it is deferred.)
// - A signal whose default ends the process ends it at once, as without the engine, also while
//   a tool line waits on a full pipe; one whose default stops the process (SIGTSTP, SIGTTIN)
//   stops it at once, there too (the line is written once the process goes on).
// - SIGTTOU at its default is deferred all the same: the kernel lets a thread that blocks it
//   write to its terminal, so that a tool line never stops a background job whose terminal
//   stops output of background jobs (tostop), where the application that writes nothing there
//   runs on without the engine. One sent meanwhile stops the process once the engine's part
//   ends (at once where another thread takes it).
// The actions are read from the kernel at the start of the engine's part, before anything is
// blocked; a handler that runs meanwhile runs before the engine's part, as it would in the
// application's own prepare handler. An action that another thread changes to a handler while
// the fork is in the engine's part is not seen: that handler may run inside the callbacks.
// fork is no cancellation point, but the callbacks' writes are: a cancellation pending on the
// thread acts at its next cancellation point after the fork, as without the engine, never
// inside the callbacks (which would leave the client lock held).
// Handlers that a library registered before the runtime run inside the engine's part, and may
// fork themselves; so may the application's handler of a fault or trap that comes while the
// callbacks run (a crash handler that starts a reporter). Such a fork is not reported: it is
// counted (forkDepth, the fork marker), and only the outermost fork runs the callbacks and
// restores the thread's state. The marker is raised once the actions are read and the deferred
// signals blocked, and lowered once the after-fork callbacks have ended, right before the mask
// is restored: a deferred signal is handled as the mask is restored, and a fork that its
// handler makes is reported. A handler's fork just before the marker is raised or right after
// it is lowered is a whole fork of its own, reported; the outer fork keeps its state aside
// across it. The copy that a fork inside the engine's part makes carries on inside the outer
// fork (its child returns into the library's handler, or from the application's handler into
// the callback it interrupted); the outer fork is reported only in the process that reported
// its before point and in the child that fork makes, so that each of its points is reported
// once. In such a copy the outer fork ends unreported: the client lock is left, the signal
// mask and the cancellation state are restored. (A copy made while callbacks run finishes the
// callbacks of that point first, as the process it was copied from would.)
DUZ_STATIC_TLS int forkDepth = 0;           // forks inside the engine's part on this thread
DUZ_STATIC_TLS bool forkCopiedAway = false;  // this process is a copy made by a fork inside it
DUZ_STATIC_TLS sigset_t forkSignalMask;      // the forking thread's mask before the outer fork
DUZ_STATIC_TLS int forkCancelState;          // and its cancellation state

// Whether sig is never blocked by the engine: the signals of faults and traps, which the kernel
// raises on the thread whose instruction caused them, and the two that cannot be blocked.
bool NeverBlocked(int sig) {
    switch (sig) {
        case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS:
        case SIGKILL: case SIGSTOP:
            return true;
        default:
            return false;
    }
}

// The action of a signal as the kernel keeps it (x86-64): what happens when it is delivered,
// whatever a library in the process makes its sigaction say.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Adds to the calling thread's signal mask the signals whose action runs a handler, except
// faults and traps, and SIGTTOU unless it is ignored; saved gets the mask before. A signal whose
// action cannot be read is taken to run a handler. Nothing is blocked while the actions are read
// (one system call each; the ones the thread blocks already are not read), and nothing but the
// mask is kept across the calls, so that a handler that runs meanwhile may fork.
void DeferSignals(sigset_t* saved) {
    sigset_t blocked, deferred;
    sigemptyset(&deferred);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (NeverBlocked(sig) || sigismember(&blocked, sig) == 1) continue;
        KernelSigaction action;
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &action, sizeof action.mask) != 0 ||
            (action.handler != SIG_DFL && action.handler != SIG_IGN) || (sig == SIGTTOU && action.handler == SIG_DFL))
            sigaddset(&deferred, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &deferred, saved);
}

void PrepareFork() {
    if (forkDepth > 0) {  // a fork inside the engine's part of another fork of this thread
        ++forkDepth;
        return;
    }
    if (!started.load(std::memory_order_acquire)) return;
    const int err = errno;
    // The thread's state is kept here until the marker is raised: a fork made by a handler that
    // runs before it (while the actions are read, say) is a whole fork of its own, whose prepare
    // handler saves the state of that moment in the variables of the outer fork.
    sigset_t mask;
    DeferSignals(&mask);
    int cancelState;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    forkDepth = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    forkSignalMask = mask;
    forkCancelState = cancelState;
    forkCopiedAway = false;
    forkTid = CurrentThreadId();
    ::getcontext(&forkContext._uc);
    forkContext._uc.uc_sigmask = forkSignalMask;  // the thread's state as the application left it
    client->ForkBefore(forkTid, &forkContext);
    errno = err;
}

// The after-fork entry of the process (parent or child), for a fork the prepare handler saw.
// The marker stays raised while the callbacks run, so that a fork made by a fault's handler
// that interrupts them is one inside the engine's part; it is lowered right before the mask is
// restored, since the deferred signals are handled as the mask is restored and their handlers'
// forks are forks of their own. The state to restore is read before the marker is lowered: a
// fork made by a handler between the two is a whole fork of its own as well.
void AfterFork(bool inChild) {
    if (forkDepth == 0) return;
    if (forkDepth > 1) {  // the end of a fork inside another: its child is a copy made inside it
        if (inChild) forkCopiedAway = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --forkDepth;
        return;
    }
    const int err = errno;
    if (forkCopiedAway)
        client->ForkEndUnreported();
    else
        (inChild ? client->ForkAfterInChild : client->ForkAfterInParent)(forkTid, &forkContext);
    const sigset_t mask = forkSignalMask;
    const int cancelState = forkCancelState;
    forkCopiedAway = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    forkDepth = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ::pthread_setcancelstate(cancelState, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = err;
}

void AfterForkInParent() { AfterFork(false); }
void AfterForkInChild() { AfterFork(true); }

__attribute__((constructor)) void RuntimeStart() {
    const int fd = TakeEnvironment();
    if (fd < 0) return;
    int argc = 0;
    char** argv = nullptr;
    if (!ReadCommandLine(fd, argc, argv)) return;
    const char* tool = ToolPath(argc, argv);
    if (!tool) return;

    // A path without a slash names a file of the working directory, as the launcher checked it,
    // never one that the loader would look for in its search path. Every call is bound at
    // load: bound lazily, the calls that only a child's fork functions make would be bound
    // anew in every child.
    char toolFile[PATH_MAX + 3];
    if (std::snprintf(toolFile, sizeof toolFile, "%s%s", std::strchr(tool, '/') ? "" : "./", tool) >=
        static_cast<int>(sizeof toolFile))
        Fail("cannot load the tool: its path is too long");
    void* handle = ::dlopen(toolFile, RTLD_NOW | RTLD_LOCAL);
    if (!handle) Fail("cannot load the tool: ", ::dlerror());
    TOOL_MAIN toolMain = reinterpret_cast<TOOL_MAIN>(ToolSymbol(handle, "main"));
    CLIENT_INT_FUNCTION clientInt = reinterpret_cast<CLIENT_INT_FUNCTION>(ToolSymbol(handle, "ClientIntC"));
    if (!toolMain || !clientInt)
        Fail("'", tool, "' is not a duz tool: it does not export main and ClientIntC");
    client = clientInt();
    if (!client || client->version != DUZ_CLIENT_INT_VERSION || !client->ForkBefore || !client->ForkAfterInParent ||
        !client->ForkAfterInChild || !client->ForkEndUnreported)
        Fail("'", tool, "' was built with another version of the duz kit");
    if (::pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild) != 0)
        Fail("cannot register the engine's fork handlers");

    engine = DUZ_ENGINE{.version = DUZ_ENGINE_VERSION, .argc = argc, .argv = argv, .StartProgram = StartProgram};
    client->engine = &engine;
    threadId = 0;
    inToolMain = true;
    if (setjmp(startJump) == 0) {
        const int result = toolMain(argc, argv);
        inToolMain = false;
        std::exit(result);
    }
    inToolMain = false;
}
}  // namespace
