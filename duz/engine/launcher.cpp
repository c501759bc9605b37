// duz: runs an application with a tool loaded into it.
//
//   duz [engine options] -t TOOL.so [tool options] -- APP [ARGS]
//
// The launcher checks its command line, the tool and the application, then executes the
// application in its own place with the engine's runtime preloaded. The runtime reads the
// engine's command line from a sealed memory file whose descriptor the launcher leaves open.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <elf.h>

#include "duz/engine/engine_env.h"
#include "duz/engine/program_check.h"
#include "duz/error_output.h"

extern char** environ;

namespace {
// Exit statuses of the launcher's own failures (as a shell gives them for a command that is
// missing or cannot run).
constexpr int kStatusUsage = 1;
constexpr int kStatusCannotRun = 126;
constexpr int kStatusNotFound = 127;

const char* const kUsage =
    "usage: duz [engine options] -t TOOL.so [tool options] -- APP [ARGS]\n"
    "Runs APP with the duz tool TOOL.so loaded into it.\n"
    "The tool runs in APP's process and in the processes APP forks; programs that APP\n"
    "executes run without it. When APP is a wrapper (a script such as a pyenv shim, env,\n"
    "nice, timeout, ...), the tool sees only the wrapper and the real program runs without\n"
    "it: name the real program after --.\n"
    "Engine options:\n"
    "  -h, -help   print this text\n";

// The launcher's texts on standard error, written as the tool and the kit write theirs: in one
// write, with errors ignored, so that a closed pipe (no SIGPIPE) leaves the status as it is.
void Say(const std::string& text) { DUZ_WriteError(text.data(), text.size()); }

int Fail(int status, const std::string& text) {
    Say("duz: " + text + "\n");
    return status;
}

// Why the file at path cannot be a tool, or "" (the runtime checks the tool's exports).
std::string CheckTool(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "cannot use the tool '" + path + "': " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "the tool '" + path + "' is not a regular file";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot read the tool '" + path + "': " + std::strerror(errno);
    Elf64_Ehdr eh;
    ssize_t n = ::pread(fd, &eh, sizeof eh, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN)
        return "'" + path + "' is not a duz tool: not an x86-64 shared object";
    return "";
}

// The engine's runtime, beside the launcher: <dir of duz>/../lib.
std::string RuntimePath(std::string& error) {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        error = std::string("cannot find the launcher's own path: ") + std::strerror(errno);
        return "";
    }
    std::string self(exe, static_cast<size_t>(n));
    std::string path = self.substr(0, self.rfind('/') + 1) + kRuntimeRelativePath;
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot find the engine's runtime '" + path + "'";
        return "";
    }
    if (path.find_first_of(": ") != std::string::npos) {
        error = "the engine's runtime path '" + path + "' holds a ':' or a blank, which LD_PRELOAD cannot carry";
        return "";
    }
    return path;
}

// A sealed memory file holding the command line, left open across exec.
int CommandLineFile(int argc, char** argv, std::string& error) {
    int fd = ::memfd_create(kEngineMemfdName, MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("cannot create the command-line file: ") + std::strerror(errno);
        return -1;
    }
    std::string text;
    for (int i = 0; i < argc; ++i) text.append(argv[i]).push_back('\0');
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write the command-line file: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, DUZ_ENGINE_SEALS) != 0) {
        error = std::string("cannot seal the command-line file: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }
}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "-t") != 0; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "-help") {
            Say(kUsage);
            return 0;
        }
        if (arg == "--") return Fail(kStatusUsage, std::string("no tool: give -t TOOL.so before --\n") + kUsage);
        if (arg[0] == '-') return Fail(kStatusUsage, "unknown engine option '" + arg + "'\n" + kUsage);
        return Fail(kStatusUsage, "no tool: give -t TOOL.so before '" + arg + "'\n" + kUsage);
    }
    if (i >= argc) return Fail(kStatusUsage, std::string("no tool: give -t TOOL.so\n") + kUsage);
    const int toolIndex = i + 1;
    if (toolIndex >= argc || std::strcmp(argv[toolIndex], "--") == 0)
        return Fail(kStatusUsage, std::string("-t needs the path of a tool\n") + kUsage);
    int dashes = toolIndex + 1;
    while (dashes < argc && std::strcmp(argv[dashes], "--") != 0) ++dashes;
    if (dashes >= argc)
        return Fail(kStatusUsage, std::string("no application: end the tool's options with -- APP\n") + kUsage);
    const int appIndex = dashes + 1;
    if (appIndex >= argc) return Fail(kStatusUsage, std::string("no application after --\n") + kUsage);

    std::string error = CheckTool(argv[toolIndex]);
    if (!error.empty()) return Fail(kStatusUsage, error);

    const std::string app = argv[appIndex];
    const std::string program = FindProgram(app);
    if (program.empty()) return Fail(kStatusNotFound, "cannot find the application '" + app + "'");
    struct stat st;
    if (::stat(program.c_str(), &st) != 0)
        return Fail(errno == ENOENT ? kStatusNotFound : kStatusCannotRun,
                    "cannot run the application '" + app + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return Fail(kStatusCannotRun, "cannot run the application '" + app + "': not an executable file");
    bool missingFile = false;
    error = CheckProgram(program, &missingFile);
    if (!error.empty()) return Fail(missingFile ? kStatusNotFound : kStatusCannotRun, error);

    const std::string runtime = RuntimePath(error);
    if (runtime.empty()) return Fail(kStatusUsage, error);
    const int fd = CommandLineFile(argc, argv, error);
    if (fd < 0) return Fail(kStatusUsage, error);

    // The application's environment: the user's, without any variable of the engine, with the
    // runtime first in LD_PRELOAD and what the runtime needs to undo that. Every LD_PRELOAD
    // entry of the user's (a block may hold several; the loader takes the last) keeps its place
    // and gets the runtime in front of its value, which the runtime puts back; without one, an
    // LD_PRELOAD entry comes last.
    std::string preload = "LD_PRELOAD=" + runtime;
#ifdef DUZ_SANITIZER_PRELOAD
    preload = "LD_PRELOAD=" DUZ_SANITIZER_PRELOAD ":" + runtime;
#endif
    std::vector<std::string> env;
    std::vector<std::string> userPreloads;  // the values of the user's LD_PRELOAD entries, in order
    for (char** e = environ; *e; ++e) {
        if (StartsWith(*e, "LD_PRELOAD=")) {
            const char* value = *e + std::strlen("LD_PRELOAD=");
            env.push_back(*value ? preload + ":" + value : preload);
            userPreloads.emplace_back(value);
            continue;
        }
        if (StartsWith(*e, kEngineVarPrefix)) continue;
        env.emplace_back(*e);
    }
    if (userPreloads.empty()) env.push_back(preload);
    for (const std::string& value : userPreloads) env.push_back(std::string(kEngineUserPreloadVar) + "=" + value);
    env.push_back(std::string(kEngineFdVar) + "=" + std::to_string(fd));
    env.push_back(std::string(kEnginePidVar) + "=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ::execve(program.c_str(), argv + appIndex, envp.data());
    const int err = errno;
    ::close(fd);
    return Fail(err == ENOENT ? kStatusNotFound : kStatusCannotRun,
                "cannot run the application '" + app + "': " + std::strerror(err));
}
