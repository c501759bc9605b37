// The engine's runtime, preloaded into the application by the duz launcher. Before the
// application's own code runs, it takes the engine's variables out of the environment, loads
// the tool named by the engine's command line, and calls the tool's main with that command
// line. DUZ_StartProgram in the tool comes back here and the application starts; if main
// returns instead, the process exits with main's result. Afterwards every fork of the
// application runs the tool's fork functions around it.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "duz/client.h"
#include "duz/engine/engine_env.h"

#define DUZ_EXPORT __attribute__((visibility("default")))

namespace {
typedef pid_t (*FORK_FUNCTION)();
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

// Thread ids: 0 for the main thread, then 1, 2, ... in the order in which threads are first seen.
thread_local int threadId = -1;
std::atomic<int> nextThreadId{1};

std::atomic<FORK_FUNCTION> realFork{nullptr};

[[noreturn]] void Fail(const std::string& text) {
    std::string line = "duz: " + text + "\n";
    std::fflush(stdout);
    if (::write(2, line.data(), line.size()) < 0) {
    }
    ::_exit(kStatusFailure);
}

THREADID CurrentThreadId() {
    if (threadId < 0) threadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return static_cast<THREADID>(threadId);
}

FORK_FUNCTION RealFork() {
    FORK_FUNCTION f = realFork.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<FORK_FUNCTION>(::dlsym(RTLD_NEXT, "fork"));
        if (!f) Fail("cannot find the system's fork");
        realFork.store(f, std::memory_order_release);
    }
    return f;
}

// A non-negative decimal number that fits an int, or -1.
long Number(const char* text) {
    if (!text) return -1;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    return errno != 0 || end == text || *end != '\0' || n < 0 || n > INT32_MAX ? -1 : n;
}

// Takes the engine's variables out of the environment and gives LD_PRELOAD back its user's
// value (or removes it). Returns the descriptor of the command-line file, or -1 when the
// runtime was not started by the launcher or runs in a program that the application started
// before the runtime came to clean the environment (a library's constructor may do so). The
// descriptor is not touched then: the program may use that number for a file of its own.
int TakeEnvironment() {
    const char* fdText = std::getenv(kEngineFdVar);
    if (!fdText) return -1;
    const long fd = Number(fdText);
    const long pid = Number(std::getenv(kEnginePidVar));
    if (const char* user = std::getenv(kEngineUserPreloadVar))
        ::setenv("LD_PRELOAD", std::string(user).c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
    ::unsetenv(kEngineUserPreloadVar);
    ::unsetenv(kEngineFdVar);
    ::unsetenv(kEnginePidVar);
    if (pid != static_cast<long>(::getpid())) return -1;
    if (fd < 0) Fail(std::string("bad ") + kEngineFdVar);
    return static_cast<int>(fd);
}

// Reads the engine's command line from the launcher's sealed memory file and closes it. The
// vector and its texts live as long as the process.
void ReadCommandLine(int fd, int& argc, char**& argv) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st;
    if (seals < 0 || (seals & DUZ_ENGINE_SEALS) != DUZ_ENGINE_SEALS || ::fstat(fd, &st) != 0 || st.st_size <= 0)
        Fail("the engine's command line is missing: run the application through duz");
    size_t size = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) Fail("out of memory");
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, text + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot read the engine's command line");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text[size] = '\0';
    argc = 0;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == '\0') ++argc;
    argv = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!argv) Fail("out of memory");
    char* p = text;
    for (int i = 0; i < argc; ++i) {
        argv[i] = p;
        p += std::strlen(p) + 1;
    }
}

// The tool's path: the element after the first "-t".
const char* ToolPath(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-t") == 0) return argv[i + 1];
    Fail("the engine's command line names no tool");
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

__attribute__((constructor)) void RuntimeStart() {
    const int fd = TakeEnvironment();
    if (fd < 0) return;
    int argc = 0;
    char** argv = nullptr;
    ReadCommandLine(fd, argc, argv);
    const char* tool = ToolPath(argc, argv);
    RealFork();

    // A path without a slash names a file of the working directory, as the launcher checked it,
    // never one that the loader would look for in its search path.
    const std::string toolFile = std::strchr(tool, '/') ? std::string(tool) : "./" + std::string(tool);
    void* handle = ::dlopen(toolFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) Fail(std::string("cannot load the tool: ") + ::dlerror());
    TOOL_MAIN toolMain = reinterpret_cast<TOOL_MAIN>(ToolSymbol(handle, "main"));
    CLIENT_INT_FUNCTION clientInt = reinterpret_cast<CLIENT_INT_FUNCTION>(ToolSymbol(handle, "ClientIntC"));
    if (!toolMain || !clientInt)
        Fail(std::string("'") + tool + "' is not a duz tool: it does not export main and ClientIntC");
    client = clientInt();
    if (!client || client->version != DUZ_CLIENT_INT_VERSION || !client->ForkBefore || !client->ForkAfterInParent ||
        !client->ForkAfterInChild)
        Fail(std::string("'") + tool + "' was built with another version of the duz kit");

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

// The application's fork: the tool's fork functions run around it, on the forking thread.
extern "C" DUZ_EXPORT pid_t fork() {
    const FORK_FUNCTION forkNow = RealFork();
    if (!started.load(std::memory_order_acquire)) return forkNow();
    const THREADID tid = CurrentThreadId();
    CONTEXT ctxt;
    ::getcontext(&ctxt._uc);
    client->ForkBefore(tid, &ctxt);
    const pid_t pid = forkNow();
    const int err = errno;
    if (pid == 0)
        client->ForkAfterInChild(tid, &ctxt);
    else
        client->ForkAfterInParent(tid, &ctxt);
    errno = err;
    return pid;
}
