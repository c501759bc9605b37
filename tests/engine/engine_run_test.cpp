// End-to-end tests: the duz launcher runs applications with the fork tool loaded.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.h"

namespace {
const std::string kFork = FIXTURE_DIR "/engine_fork";
const std::string kBefore = "TOOL: Before fork.";
const std::string kParent = "TOOL: After fork in parent.";
const std::string kChild = "TOOL: After fork in child.";

struct Result {
    int status = -1;
    std::string out, err;
    bool timedOut = false;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A run as these tests see it: the status is the exit status, or 1000 plus the ending signal.
Result Ran(const ProcessResult& p) {
    Result r;
    r.status = p.started ? p.Status(1000) : -1;
    r.out = p.out;
    r.err = p.err;
    r.timedOut = p.timedOut;
    return r;
}

// Runs program with args; stdin from input; env: "NAME=value" to set, "NAME" to remove. With
// onlyEnv, the environment block is env's "NAME=value" entries exactly, in their order.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env = {}, bool onlyEnv = false) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Ran(RunProcess({.argv = argv, .input = input, .env = env, .onlyEnv = onlyEnv}));
}

// Runs argv (looked up on PATH) with input on standard input, and reads standard output and
// standard error through pipes until every process that holds them has closed them (daemons and
// orphans included). With closedStderr, standard error is a pipe whose reading end is closed.
// Every run has a time limit (kProcessLimitSeconds unless limitSeconds is given): a program that
// hangs is killed with its process group (timedOut) and fails its test instead of stalling it.
Result RunToEnd(const std::vector<std::string>& args, const std::string& input, bool closedStderr = false,
                int limitSeconds = 0) {
    ProcessSpec spec{.argv = args, .input = input, .out = ProcessStream::PIPE, .err = ProcessStream::PIPE};
    if (closedStderr) {
        spec.err = ProcessStream::INHERIT;
        spec.inChild = [] {
            int fds[2];
            if (pipe(fds) != 0) _exit(126);
            close(fds[0]);
            dup2(fds[1], 2);
            close(fds[1]);
        };
    }
    if (limitSeconds > 0) spec.limitSeconds = limitSeconds;
    return Ran(RunProcess(spec));
}

Result Duz(const std::vector<std::string>& args, const std::string& input = "", const std::vector<std::string>& env = {}) {
    return RunProgram(DUZ_LAUNCHER, args, input, env);
}

// "-t tool --" in front of the application's command line.
std::vector<std::string> Under(const std::string& tool, std::vector<std::string> app) {
    app.insert(app.begin(), {"-t", tool, "--"});
    return app;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tool's lines of forks that follow one another: "Before" then the parent's and the
// child's lines in either order, count times.
void ExpectForks(const std::string& err, int count) {
    std::vector<std::string> lines = Lines(err);
    ASSERT_EQ(lines.size(), 3u * count) << err;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(lines[3 * i], kBefore) << err;
        std::multiset<std::string> after = {lines[3 * i + 1], lines[3 * i + 2]};
        EXPECT_EQ(after, (std::multiset<std::string>{kParent, kChild})) << err;
    }
    EXPECT_EQ(err.back(), '\n');
}

TEST(EngineRun, ApplicationPassesThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> app;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        {"true", {"/bin/true"}, "", 0, ""},
        {"exit status", {"sh", "-c", "exit 7"}, "", 7, ""},
        {"stdin to stdout", {"cat"}, "hi\n", 0, "hi\n"},
        {"arguments as given", {"printf", "%s|", "a b", "", "-t", "--", "-h"}, "", 0, "a b||-t|--|-h|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Duz(Under(QUENNICK, c.app), c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(EngineRun, ToolPathWithoutSlashIsAFileOfTheWorkingDirectory) {
    // The loader's search path holds another quennick.so (not a tool): it must not be used.
    const std::string tool = QUENNICK;
    const std::string dir = tool.substr(0, tool.rfind('/'));
    const std::string script = "cd '" + dir + "' && exec '" DUZ_LAUNCHER "' -t quennick.so -- '" + kFork + "' once";
    Result r = RunProgram("/bin/sh", {"-c", script}, "", {"LD_LIBRARY_PATH=" FIXTURE_DIR "/engine_trap"});
    EXPECT_EQ(r.status, 0);
    ExpectForks(r.err, 1);
}

TEST(EngineRun, ReportsEveryFork) {
    struct Case {
        const char* mode;
        int forks;
    } cases[] = {{"once", 1}, {"twice", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Result r = Duz(Under(QUENNICK, {kFork, c.mode}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        ExpectForks(r.err, c.forks);
    }
}

TEST(EngineRun, ThreadsForkingConcurrentlyKeepLinesWhole) {
    const int threads = 4, forks = 10;
    Result r = Duz(Under(QUENNICK, {kFork, "threads", std::to_string(threads), std::to_string(forks)}));
    EXPECT_EQ(r.status, 0);
    std::map<std::string, int> counts;
    for (const std::string& line : Lines(r.err)) ++counts[line];
    EXPECT_EQ(counts, (std::map<std::string, int>{{kBefore, 40}, {kParent, 40}, {kChild, 40}})) << r.err;
}

TEST(EngineRun, LockOwnerIsThreadIdPlusOne) {
    // The main thread is thread 0; the forking threads get 1..4 in the order the engine meets them.
    struct Case {
        std::vector<std::string> app;
        std::set<std::string> owners;
    } cases[] = {
        {{kFork, "once"}, {"TEST: lock owner 1"}},
        {{kFork, "threads", "4", "2"},
         {"TEST: lock owner 2", "TEST: lock owner 3", "TEST: lock owner 4", "TEST: lock owner 5"}},
    };
    for (const Case& c : cases) {
        Result r = Duz(Under(TEST_TOOL, c.app), "", {"DUZ_TEST_SHOW_OWNER=1"});
        EXPECT_EQ(r.status, 0);
        std::set<std::string> owners;
        for (const std::string& line : Lines(r.err))
            if (line.rfind("TEST:", 0) == 0) owners.insert(line);
        EXPECT_EQ(owners, c.owners) << r.err;
    }
}

TEST(EngineRun, FailedIdentityCheckEndsThatProcessWithStatus255) {
    struct Case {
        const char* breaks;
        int status;
        std::string out;
        std::string line;
    } cases[] = {
        // The parent itself ends with 255 in its callback.
        {"DUZ_TEST_BREAK_PID=parent", 255, "", "DUZ_GetPid() fails in parent process"},
        // The child ends with 255; the application reports it and stops with 3.
        {"DUZ_TEST_BREAK_PID=child", 3, "child exited with 255\n", "DUZ_GetPid() fails in child process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breaks);
        Result r = Duz(Under(TEST_TOOL, {kFork, "once"}), "", {c.breaks});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        std::vector<std::string> lines = Lines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.err;
        // The child's own line may come after the parent ended: not counted here.
        EXPECT_GE(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines[0], kBefore) << r.err;
    }
    // Without a lie the test build passes both checks.
    Result r = Duz(Under(TEST_TOOL, {kFork, "twice"}));
    EXPECT_EQ(r.status, 0);
    ExpectForks(r.err, 2);
}

TEST(EngineRun, RegisterStateCarriesTheApplicationsSignalMask) {
    // The application forks with SIGUSR1 blocked, then with SIGUSR1 and SIGTERM: each callback
    // gets that mask in the register state, not the one the engine holds over the fork.
    Result r = Duz(Under(TEST_TOOL, {kFork, "state"}), "", {"DUZ_TEST_SHOW_MASK=1"});
    EXPECT_EQ(r.status, 0);
    std::multiset<std::string> masks;
    for (const std::string& line : Lines(r.err))
        if (line.rfind("TEST:", 0) == 0) masks.insert(line);
    const std::string first = " mask " + std::to_string(SIGUSR1);
    const std::string second = first + " " + std::to_string(SIGTERM);
    EXPECT_EQ(masks, (std::multiset<std::string>{"TEST: before" + first, "TEST: parent" + first, "TEST: child" + first,
                                                 "TEST: before" + second, "TEST: parent" + second,
                                                 "TEST: child" + second}))
        << r.err;
}

TEST(EngineRun, ToolOptionsAndUsage) {
    const std::string usage = "This duz tool registers callbacks around fork().\n\n";
    struct Case {
        const char* name;
        std::vector<std::string> toolOptions;
        int status;
        bool usage;  // standard error holds the usage text (after any error message)
    } cases[] = {
        {"-h", {"-h"}, 255, true},
        {"-help", {"-help"}, 255, true},
        {"an option of the image model", {"-short_name", "1", "-reduce_rtn_size_mode", "never"}, 0, false},
        {"an unknown option", {"-no_such_option"}, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-t", QUENNICK};
        args.insert(args.end(), c.toolOptions.begin(), c.toolOptions.end());
        args.insert(args.end(), {"--", "sh", "-c", "echo ran"});
        Result r = Duz(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.usage ? "" : "ran\n");
        if (!c.usage) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // The usage text, then the option summary of the kit and of the image model.
        size_t at = r.err.find(usage);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(at == 0, c.status == 255 && c.toolOptions[0].rfind("-h", 0) == 0) << r.err;
        EXPECT_NE(r.err.find("-short_name", at), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST(EngineRun, CommandLineErrorsRunNothing) {
    const std::vector<std::string> app = {"sh", "-c", "echo ran"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), app.begin(), app.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"nothing", {}, 1, "duz: no tool: give -t TOOL.so"},
        // The usage says where the tool runs, so that a user who sees no lines knows why.
        {"help", with({"-h", "-t", QUENNICK, "--"}), 0, "programs that APP\nexecutes run without it"},
        {"no -t", with({"--"}), 1, "duz: no tool"},
        {"unknown engine option", with({"-x", "-t", QUENNICK, "--"}), 1, "duz: unknown engine option '-x'"},
        {"-t without a path", {"-t"}, 1, "duz: -t needs the path of a tool"},
        {"no --", {"-t", QUENNICK, "sh", "-c", "echo ran"}, 1, "duz: no application: end the tool's options with --"},
        {"nothing after --", {"-t", QUENNICK, "--"}, 1, "duz: no application after --"},
        {"missing tool", with({"-t", "/nonexistent/tool.so", "--"}), 1,
         "duz: cannot use the tool '/nonexistent/tool.so': No such file or directory"},
        {"tool not ELF", with({"-t", SOURCE_DIR "/engine_fork.c", "--"}), 1, "is not a duz tool"},
        {"tool without the kit's exports", with({"-t", NOT_TOOL, "--"}), 1,
         "is not a duz tool: it does not export main and ClientIntC"},
        {"missing application", {"-t", QUENNICK, "--", "/nonexistent/app"}, 127,
         "duz: cannot run the application '/nonexistent/app': No such file or directory"},
        {"application not on PATH", {"-t", QUENNICK, "--", "no-such-program-of-duz"}, 127,
         "duz: cannot find the application 'no-such-program-of-duz'"},
        {"application not executable", {"-t", QUENNICK, "--", SOURCE_DIR "/engine_fork.c"}, 126,
         "not an executable file"},
        {"static application", {"-t", QUENNICK, "--", FIXTURE_DIR "/engine_static"}, 126,
         "is statically linked: the engine cannot load a tool into it"},
        {"script of a static interpreter", {"-t", QUENNICK, "--", FIXTURE_DIR "/engine_static_script"}, 126,
         "is statically linked"},
        // As a shell reports it: a command not found.
        {"script of a missing interpreter", {"-t", QUENNICK, "--", FIXTURE_DIR "/engine_missing_interpreter"}, 127,
         "duz: cannot use the interpreter '" FIXTURE_DIR "/engine_no_such_interpreter' of '" FIXTURE_DIR
         "/engine_missing_interpreter': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Duz(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(EngineRun, EngineVariablesDoNotReachTheApplication) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string preloadLine;  // the LD_PRELOAD line the application must see, or ""
        std::string err;
    } cases[] = {
        {"no LD_PRELOAD", {"LD_PRELOAD"}, "", ""},
        {"empty LD_PRELOAD", {"LD_PRELOAD="}, "LD_PRELOAD=", ""},
        // Loaded into the launcher and into the application (a sanitized launcher must not
        // mind that it is preloaded before the sanitizer's runtime).
        {"user's LD_PRELOAD still loads", {"LD_PRELOAD=" NOT_TOOL, "ASAN_OPTIONS=verify_asan_link_order=0"},
         "LD_PRELOAD=" NOT_TOOL,
         "engine_not_tool loaded\nengine_not_tool loaded\n"},
        {"engine variables given by the user", {"LD_PRELOAD", "DUZ_ENGINE_LD_PRELOAD=/bogus.so", "DUZ_ENGINE_FD=0"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Duz(Under(QUENNICK, {"env"}), "", c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> preload;
        for (const std::string& line : Lines(r.out)) {
            EXPECT_EQ(line.rfind("DUZ_ENGINE_", 0), std::string::npos) << line;
            if (line.rfind("LD_PRELOAD=", 0) == 0) preload.push_back(line);
        }
        EXPECT_EQ(preload, c.preloadLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.preloadLine});
    }
}

TEST(EngineRun, EnvironmentKeepsItsOrder) {
    // The application's environment is the user's, entry for entry in the same order, wherever
    // the user's LD_PRELOAD stands among the variables, and however many times (the loader
    // takes the last).
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    const std::vector<std::vector<std::string>> cases = {
        {"A=1", "LD_PRELOAD=", "B=2", asan},
        {"LD_PRELOAD=libm.so.6", "A=1", asan},
        {"A=1", asan, "B=2"},
        {"A=1", "LD_PRELOAD_X=1", asan},
        {"LD_PRELOAD_X=1", "LD_PRELOAD=libm.so.6", "LD_PRELOADX=2", asan},
        {"LD_PRELOAD=libm.so.6", "A=1", "LD_PRELOAD=", "B=2", asan},
        {"LD_PRELOAD=", asan, "LD_PRELOAD=libm.so.6", "LD_PRELOAD_X=1"},
    };
    for (const std::vector<std::string>& env : cases) {
        const Result expected = RunProgram("/usr/bin/env", {}, "", env, true);
        const Result r = RunProgram(DUZ_LAUNCHER, {"-t", QUENNICK, "--", "/usr/bin/env"}, "", env, true);
        SCOPED_TRACE(expected.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
    }
}

TEST(EngineRun, ProgramsStartedBeforeTheToolRunWithoutIt) {
    // A library's constructor runs before the engine's runtime cleans the environment; the
    // forking program it starts must not get the tool.
    Result r = Duz(Under(QUENNICK, {FIXTURE_DIR "/engine_ctor_app"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(EngineRun, RuntimeTakesItsCommandLineFromTheLauncherOnly) {
    // Preloaded by hand, the runtime loads no tool without its variables, in a process other
    // than the one named, or with a descriptor that is not the launcher's sealed command-line
    // file (here: standard input): it takes its variables out of the environment and lets the
    // program run, never ending it. "$$" is the process that env replaces.
    // (A sanitized runtime must not mind that it is preloaded before the sanitizer's runtime.)
    struct Case {
        const char* name;
        std::string variables;
        std::string preload;  // the LD_PRELOAD line the program sees, or ""
    } cases[] = {
        {"no variable: nothing to take out", "", "LD_PRELOAD=" DUZ_RUNTIME "\n"},
        {"another process", "DUZ_ENGINE_FD=0 DUZ_ENGINE_PID=1", ""},
        {"standard input as the command line", "DUZ_ENGINE_FD=0 DUZ_ENGINE_PID=$$", ""},
        {"not a number", "DUZ_ENGINE_FD=x DUZ_ENGINE_PID=$$", ""},
        {"the user's LD_PRELOAD comes back", "DUZ_ENGINE_FD=0 DUZ_ENGINE_PID=$$ DUZ_ENGINE_LD_PRELOAD=libm.so.6",
         "LD_PRELOAD=libm.so.6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = "exec env LD_PRELOAD=" DUZ_RUNTIME " " + c.variables +
                                   " /bin/sh -c 'env | grep -E \"^(LD_PRELOAD=|DUZ_ENGINE_)\"; read -r x; echo \"ran $x\"'";
        Result r = RunProgram("/bin/sh", {"-c", script}, "-t " QUENNICK " -- x", {"ASAN_OPTIONS=verify_asan_link_order=0"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.preload + "ran -t " QUENNICK " -- x\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(EngineRun, PluginExportsExactlyThreeNamesAtVersionBase) {
    Result r = RunProgram("/usr/bin/readelf", {"--dyn-syms", "-V", "-W", QUENNICK});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> defined;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // Num: Value Size Type Bind Vis Ndx Name
        if (f.size() == 8 && f[0] != "Num:" && f[0].back() == ':' && f[6] != "UND") defined.insert(f[6] == "ABS" ? "ABS " + f[7] : f[7]);
    }
    EXPECT_EQ(defined, (std::set<std::string>{"main@@Base", "ClientIntC@@Base", "DuzCommitHashC@@Base", "ABS Base"}));
    EXPECT_NE(r.out.find("Name: Base"), std::string::npos);
}

TEST(EngineRun, CheckedCallBeforeDuzInitIsFatal) {
    Result r = RunProgram(FIXTURE_DIR "/engine_no_init", {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("DUZ_Init() must be called before other Duz API functions\n"), std::string::npos) << r.err;
}
// The fork tool's lines in a standard error text, and the text without them.
struct ToolLines {
    int before = 0, parent = 0, child = 0;
    std::string rest;
};

ToolLines SplitToolLines(const std::string& err) {
    ToolLines t;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const bool whole = end != std::string::npos;
        if (whole && line == kBefore)
            ++t.before;
        else if (whole && line == kParent)
            ++t.parent;
        else if (whole && line == kChild)
            ++t.child;
        else
            t.rest += whole ? line + "\n" : line;
        at = whole ? end + 1 : err.size();
    }
    return t;
}

bool OnPath(const std::string& name) {
    return RunProgram("/bin/sh", {"-c", "command -v " + name}).status == 0;
}

std::vector<std::string> UnderQuennick(std::vector<std::string> app) {
    app.insert(app.begin(), {DUZ_LAUNCHER, "-t", QUENNICK, "--"});
    return app;
}

// Why a row cannot run in a sanitized build, where the tool is instrumented and the engine
// preloads the sanitizer's runtime.
const char* const kSanitizedStack = "the sanitized tool needs more stack than the row gives";
const char* const kSanitizedDescriptors = "the sanitizer's runtime needs descriptors of its own";

// Whether a row that cannot run in a sanitized build (why is not null) is skipped here, with a
// line that says why.
bool SkippedWhenSanitized(const char* name, const char* why) {
#ifdef __SANITIZE_ADDRESS__
    if (why) {
        std::cout << "[ SKIPPED  ] " << name << ": " << why << "\n";
        return true;
    }
#endif
    return false;
}

TEST(EngineRealUse, ProgramsRunUnderTheEngineAsWithoutIt) {
    // Each program runs once as it is and once under the engine with the fork tool: same
    // status, same standard output, same standard error apart from the tool's whole lines, and
    // each fork reported once. The programs show the engine's variables that their descendants
    // see: under the engine as without it, none of the engine's.
    const std::string show = "env | grep -E '^(LD_PRELOAD=|DUZ_ENGINE_)' || echo no engine variables";
    // bash's own view as well: its variables come from the environment block at its start.
    const std::string bashShow = "echo \"bash sees LD_PRELOAD=${LD_PRELOAD-(unset)} ${!DUZ_ENGINE_*}\"; " + show;
    const std::string sigpipe = FIXTURE_DIR "/engine_sigpipe";
    const char* python =
        "import os\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    seen = [k for k in os.environ if k.startswith('DUZ_ENGINE_')]\n"
        "    print('child', os.environ.get('LD_PRELOAD'), seen, flush=True)\n"
        "    os._exit(5)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print('child exited with', os.waitstatus_to_exitcode(status))\n";
    struct Case {
        const char* name;
        std::vector<std::string> app;
        std::string input;
        int status;    // of the program without the engine (1000 + signal when a signal ends it)
        int forks;     // forks reported; -1: standard error is a closed pipe, nothing is seen
        bool atLeast;  // forks is a lower bound: a shell decides how often it forks
        const char* sanitized = nullptr;  // why the row cannot run in a sanitized build, or null
    } cases[] = {
        {"bash pipeline", {"bash", "-c", "printf 'b\\na\\n' | sort | tr a-z A-Z; " + bashShow}, "", 0, 4, true},
        {"bash subshell and command substitution",
         {"bash", "-c", "(cd / && pwd; " + bashShow + "); x=$(echo inner; " + bashShow + "); echo \"got $x\""}, "",
         0, 2, true},
        {"bash background job", {"bash", "-c", "{ echo job; " + bashShow + "; } & wait $!; echo waited $?"}, "", 0, 1,
         true},
        {"bash input, then exec", {"bash", "-c", "read -r line; echo \"read $line\"; cat; exec /bin/sh -c \"$0\"", show},
         "first\nsecond\n", 0, 1, true},
        {"sh pipeline, then exec", {"/bin/sh", "-c", "echo a | tr a A; " + show + "; exec /bin/echo done"}, "", 0, 3, true},
        {"#! script", {FIXTURE_DIR "/engine_script.sh"}, "one\nb\na\n", 3, 3, true},
        // The interpreter itself: a python3 found on PATH may be a wrapper script, whose
        // programs run without the tool.
        {"python3 os.fork", {"/usr/bin/python3", "-c", python}, "", 0, 1, false},
        {"daemon()", {FIXTURE_DIR "/engine_daemon"}, "", 0, 1, false},
        {"forkpty()", {FIXTURE_DIR "/engine_pty"}, "", 0, 1, false},
        {"double fork, the middle process exits at once", {FIXTURE_DIR "/engine_orphan"}, "", 0, 2, false},
        {"C++ std::cerr state", {FIXTURE_DIR "/engine_cerr"}, "", 0, 2, false},
        {"closed stderr, SIGPIPE default", {sigpipe, "default"}, "", 1000 + SIGPIPE, -1, false},
        {"closed stderr, SIGPIPE handled", {sigpipe, "handler"}, "", 0, -1, false},
        {"closed stderr, SIGPIPE ignored", {sigpipe, "ignored"}, "", 0, -1, false},
        {"closed stderr, SIGPIPE blocked and pending", {sigpipe, "pending"}, "", 1000 + SIGPIPE, -1, false},
        {"closed stderr, SIGPIPE blocked and sent to the process", {sigpipe, "sent"}, "", 0, -1, false},
        // With no descriptor free the runtime still tells a SIGPIPE pending on the forking
        // thread from one pending on the process: the application handles one, not two.
        {"closed stderr, SIGPIPE blocked and sent to the process, no descriptor free", {sigpipe, "sent", "nofile"}, "",
         0, -1, false},
        // A fork in a handler on a small alternate stack, the tool's lines failing with EPIPE
        // (see the alternate-stack rows of ApplicationsThatStrainTheForkRunAsWithoutTheEngine).
        {"closed stderr, fork on an 8 KiB alternate stack, SIGPIPE pending",
         {FIXTURE_DIR "/engine_altstack", "8192", "sigpipe"}, "", 0, -1, false},
        {"closed stderr, fork on a 5 KiB alternate stack, bound at load", {FIXTURE_DIR "/engine_altstack_now", "5120"},
         "", 0, -1, false, kSanitizedStack},
        // Double forks whose middle process exits at once, with no descriptor free: the
        // grandchildren's check cannot read /proc, and each runs on.
        {"30 double forks, no descriptor free", {FIXTURE_DIR "/engine_orphan", "nofile", "30"}, "", 0, 60, false,
         kSanitizedDescriptors},
    };
    // In a sanitized build the engine preloads the sanitizer's runtime, whose leak check does not
    // work in the forked copies of programs built without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (SkippedWhenSanitized(c.name, c.sanitized)) continue;
        if (!OnPath(c.app[0])) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << c.app[0] << " is not on PATH\n";
            continue;
        }
        const bool closedStderr = c.forks < 0;
        const Result plain = RunToEnd(c.app, c.input, closedStderr);
        ASSERT_EQ(plain.status, c.status) << plain.out << plain.err;
        const Result under = RunToEnd(UnderQuennick(c.app), c.input, closedStderr);
        EXPECT_EQ(under.status, plain.status);
        EXPECT_EQ(under.out, plain.out);
        EXPECT_EQ(under.out.find("DUZ_ENGINE_"), std::string::npos) << under.out;
        EXPECT_EQ(under.out.find(DUZ_RUNTIME), std::string::npos) << under.out;
        const ToolLines lines = SplitToolLines(under.err);
        EXPECT_EQ(lines.rest, plain.err) << under.err;
        if (closedStderr) continue;
        EXPECT_EQ(lines.parent, lines.before) << under.err;
        EXPECT_EQ(lines.child, lines.before) << under.err;
        if (c.atLeast)
            EXPECT_GE(lines.before, c.forks) << under.err;
        else
            EXPECT_EQ(lines.before, c.forks) << under.err;
    }
}

TEST(EngineRealUse, UsageOnAClosedStandardErrorStillEndsWith255) {
    // Errors in writing to standard error are ignored: the usage text and the kit's report of
    // a bad option raise no SIGPIPE.
    for (const char* option : {"-h", "-no_such_option"}) {
        SCOPED_TRACE(option);
        const Result r = RunToEnd({DUZ_LAUNCHER, "-t", QUENNICK, option, "--", "sh", "-c", "echo ran"}, "", true);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
    }
}

TEST(EngineRealUse, LauncherTextsOnAClosedStandardErrorKeepTheirStatus) {
    // The launcher's usage and its own error messages raise no SIGPIPE either: each ends with
    // the status it has on an open standard error.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"-h", {"-h"}, 0},
        {"command-line error", {"-x", "-t", QUENNICK, "--", "true"}, 1},
        {"tool that is not one", {"-t", SOURCE_DIR "/engine_fork.c", "--", "true"}, 1},
        {"missing application", {"-t", QUENNICK, "--", "/nonexistent/app"}, 127},
        {"application not executable", {"-t", QUENNICK, "--", SOURCE_DIR "/engine_fork.c"}, 126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {DUZ_LAUNCHER};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Duz(c.args).status, c.status);
        const Result r = RunToEnd(args, "", true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
    }
}

TEST(EngineRealUse, ExecuteOnlyProgramRunsWithTheTool) {
    // A program its user may execute but not read (mode 0111) runs as without the engine, with
    // the tool. Root reads any file: it then runs as nobody, where setpriv is at hand.
    std::vector<std::string> as;
    if (geteuid() == 0) {
        if (!OnPath("setpriv")) GTEST_SKIP() << "setpriv is not on PATH";
        as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        std::vector<std::string> probe = as;
        probe.insert(probe.end(), {"test", "-r", QUENNICK, "-a", "-x", DUZ_LAUNCHER});
        if (RunToEnd(probe, "").status != 0) GTEST_SKIP() << "nobody cannot reach the build";
    }
    char dir[] = "/tmp/engine_xo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string program = std::string(dir) + "/engine_fork";
    std::ofstream(program, std::ios::binary) << ReadFile(kFork);
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(chmod(program.c_str(), 0111), 0);
    std::vector<std::string> plain = as, under = as;
    plain.insert(plain.end(), {program, "once"});
    under.insert(under.end(), {DUZ_LAUNCHER, "-t", QUENNICK, "--", program, "once"});
    const Result r = RunToEnd(under, "");
    const Result expected = RunToEnd(plain, "");
    unlink(program.c_str());
    rmdir(dir);
    EXPECT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected.out);
    ExpectForks(r.err, 1);
}

TEST(EngineRealUse, OrphanedChildPassesItsIdentityCheck) {
    // The test build of the tool holds the grandchild's check until the middle process has
    // ended (it is reaped later); the grandchild still has a new process id and runs on, also
    // where no descriptor is free and the check cannot read /proc.
    struct Case {
        const char* name;
        std::vector<std::string> app;
        int forks;
        std::string mark;  // in the output of a run where every grandchild ran
        const char* sanitized = nullptr;  // why the row cannot run in a sanitized build, or null
    } cases[] = {
        {"one double fork", {FIXTURE_DIR "/engine_orphan"}, 2, "grandchild ran"},
        {"30 double forks, no descriptor free", {FIXTURE_DIR "/engine_orphan", "nofile", "30"}, 60,
         "30 grandchildren ran", kSanitizedDescriptors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (SkippedWhenSanitized(c.name, c.sanitized)) continue;
        const Result plain = RunToEnd(c.app, "");
        std::vector<std::string> args = {DUZ_LAUNCHER, "-t", TEST_TOOL, "--"};
        args.insert(args.end(), c.app.begin(), c.app.end());
        const Result under = RunToEnd(args, "");
        EXPECT_EQ(under.status, 0);
        EXPECT_EQ(under.out, plain.out);
        EXPECT_NE(under.out.find(c.mark), std::string::npos) << under.out;
        const ToolLines lines = SplitToolLines(under.err);
        EXPECT_EQ(lines.rest, "") << under.err;
        EXPECT_EQ(lines.before, c.forks);
        EXPECT_EQ(lines.child, c.forks);
    }
}

TEST(EngineRealUse, ChildWhoseParentsIdIsUsedAgainPassesItsIdentityCheck) {
    // In a new process-id namespace the application gives the ended middle process's id to a new
    // process before the grandchild's check: that process is not the grandchild's parent.
    const std::vector<std::string> unshare = {"unshare", "-Urpf", "--mount-proc"};
    std::vector<std::string> args = unshare;
    args.insert(args.end(), {"sh", "-c", "echo 100 > /proc/sys/kernel/ns_last_pid"});
    if (!OnPath("unshare") || RunToEnd(args, "").status != 0)
        GTEST_SKIP() << "no new user and process-id namespace whose next id can be chosen";
    args = unshare;
    args.insert(args.end(), {DUZ_LAUNCHER, "-t", TEST_TOOL, "--", FIXTURE_DIR "/engine_orphan", "reuse"});
    const Result r = RunToEnd(args, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "grandchild ran, LD_PRELOAD (none)\nchild exited with 0; grandchild done\n");
    const ToolLines lines = SplitToolLines(r.err);
    EXPECT_EQ(lines.rest, "") << r.err;
    EXPECT_EQ(lines.child, 3) << r.err;
}

// The flags of unshare(1) that make a new process-id namespace here (without a new user
// namespace when that is allowed), or none where namespaces are not allowed.
std::vector<std::string> NewPidNamespace() {
    if (!OnPath("unshare")) return {};
    for (const char* flags : {"-pf", "-Urpf"})
        if (RunToEnd({"unshare", flags, "true"}, "", false, 60).status == 0) return {"unshare", flags};
    return {};
}

TEST(EngineRealUse, ApplicationsThatStrainTheForkRunAsWithoutTheEngine) {
    // Each application runs once as it is and once under the engine with the fork tool, each
    // within a time limit (a hang fails the row): the status of the row both times, the same
    // standard output, the same standard error apart from the tool's lines, and every fork
    // reported as exactly one before-fork, one parent and one child line, all whole.
    const std::string fork = FIXTURE_DIR "/engine_fork", alloc = FIXTURE_DIR "/engine_alloc",
                      sigfork = FIXTURE_DIR "/engine_sigfork", barrier = FIXTURE_DIR "/engine_barrier",
                      seccomp = FIXTURE_DIR "/engine_seccomp", epoll = FIXTURE_DIR "/engine_epoll",
                      altstack = FIXTURE_DIR "/engine_altstack", altstackNow = FIXTURE_DIR "/engine_altstack_now",
                      mend = FIXTURE_DIR "/engine_mend";
    const std::vector<std::string> unshare = NewPidNamespace();
    const std::vector<std::string> inNewNamespace = {"unshare", unshare.empty() ? "-pf" : unshare[1], "sh", "-c",
                                                     "echo in-ns $$"};
    // Runs the application as process 1 of a namespace of its own.
    std::vector<std::string> outer = unshare;
    if (!outer.empty()) outer.push_back("--mount-proc");
    struct Case {
        const char* name;
        std::vector<std::string> wrap;  // runs the application, outside the engine; {} for none
        std::vector<std::string> app;
        int status;
        int forks;
        bool namespaces;  // skipped where process-id namespaces cannot be made
        bool ownMalloc;   // skipped in a sanitized build (see below)
        const char* sanitized = nullptr;  // why else the row cannot run in a sanitized build
        bool seccomp = false;  // skipped where no seccomp filter can be installed (status 77)
    } cases[] = {
        // Nothing on the fork path may allocate or take a lock the application holds.
        {"allocator locked in its fork handlers", {}, {alloc}, 0, 1, false, true},
        {"allocator locked in its fork handlers, new threads", {}, {alloc, "threads", "3"}, 0, 7, false, true},
        {"allocator locked in its fork handlers, a library with thread-local data unloaded", {},
         {alloc, "unloaded", FIXTURE_DIR "/engine_tls_lib.so", FIXTURE_DIR "/engine_tls_lib2.so"}, 0, 1, false, true},
        // Signals are deferred across the engine's part of a fork; a handler's fork is reported.
        {"SIGCHLD handler starts workers", {}, {sigfork, "sigchld", "20", "0"}, 0, 40, false, false},
        {"SIGCHLD handler starts workers, threads", {}, {sigfork, "sigchld", "20", "3"}, 0, 120, false, false},
        {"timer handler forks", {}, {sigfork, "timer", "20", "0"}, 0, 40, false, false},
        {"timer handler forks, threads", {}, {sigfork, "timer", "20", "3"}, 0, 120, false, false},
        // Faults and traps that the application's handler mends reach it inside the engine's
        // part too: a library's write barrier faults in its fork handlers; a sandbox traps a
        // call that the engine or the tool makes (in the parent, in the child).
        {"write barrier in a library's fork handlers", {}, {barrier}, 0, 3, false, false},
        {"seccomp trap of getpid, emulated", {}, {seccomp, "getpid"}, 0, 3, false, false, nullptr, true},
        {"seccomp trap of rt_sigaction, emulated", {}, {seccomp, "rt_sigaction"}, 0, 3, false, false, nullptr, true},
        {"seccomp trap of getppid, emulated", {}, {seccomp, "getppid"}, 0, 3, false, false, nullptr, true},
        // Each fault and trap in a library's fork handlers, mended by the application's handler:
        // a page of a memory file that the library shrank away (the handler grows the file
        // back), a division by zero (it makes the divisor 1), ud2 (it steps over it), int3.
        {"SIGBUS from a shrunk memory file in a library's fork handlers, mended", {}, {mend, "bus"}, 0, 3, false, false},
        {"SIGFPE from a division by zero in a library's fork handlers, mended", {}, {mend, "fpe"}, 0, 3, false, false},
        {"SIGILL from ud2 in a library's fork handlers, mended", {}, {mend, "ill"}, 0, 3, false, false},
        {"SIGTRAP from int3 in a library's fork handlers, handled", {}, {mend, "trap"}, 0, 3, false, false},
        // An ignored signal wakes no other thread: the worker's epoll_wait is never interrupted
        // by the children's SIGCHLD, nor by SIGWINCH or an ignored SIGUSR1 that another process
        // (one more fork) sends over and over.
        {"worker in epoll_wait, children's SIGCHLD", {}, {epoll, "sigchld", "200"}, 0, 200, false, false},
        {"worker in epoll_wait, SIGWINCH sent", {}, {epoll, "sigwinch", "200"}, 0, 201, false, false},
        {"worker in epoll_wait, ignored SIGUSR1 sent", {}, {epoll, "ignored-usr1", "200"}, 0, 201, false, false},
        // A handler on a small alternate stack forks (the kernel's signal frame takes a few KiB
        // of it): on 8 KiB, where the application's first call of fork has the loader bind it
        // and save the vector registers on that stack, with SIGPIPE pending on the thread and
        // on the process (each handled once afterwards, with its own code and value); on 5 KiB,
        // the application bound at load, where the C library's fork needs a few hundred bytes
        // and the engine's part must need little more.
        {"handler on an 8 KiB alternate stack forks, SIGPIPE pending", {}, {altstack, "8192", "sigpipe"}, 0, 1, false,
         false},
        {"handler on a 5 KiB alternate stack forks, bound at load", {}, {altstackNow, "5120"}, 0, 1, false, false,
         kSanitizedStack},
        {"handler on a 5 KiB alternate stack forks, bound at load, SIGPIPE pending", {}, {altstackNow, "5120", "sigpipe"},
         0, 1, false, false, kSanitizedStack},
        // No cancellation acts inside the fork.
        {"thread with a cancellation pending forks", {}, {fork, "cancelled"}, 0, 2, false, false},
        // The application's mask and cancellation state are back after it, in parent and child.
        {"signal mask and cancellation state after the fork", {}, {fork, "state"}, 0, 2, false, false},
        // The child is process 1 of a new namespace, where its parent is not visible; in the
        // second row the parent is process 1 of its own namespace as well.
        {"fork into a new process-id namespace", {}, inNewNamespace, 0, 1, true, false},
        {"the same by process 1 of a namespace", outer, {"unshare", "-pf", "sh", "-c", "echo in-ns $$"}, 0, 1, true,
         false},
    };
    // In a sanitized build the engine preloads the sanitizer's runtime, whose leak check does not
    // work in the forked copies of programs built without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    const int limit = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.namespaces && unshare.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no new process-id namespace can be made\n";
            continue;
        }
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's runtime, which the engine preloads in a sanitized build, cannot run an
        // application that replaces malloc (not even without the engine).
        if (c.ownMalloc) {
            std::cout << "[ SKIPPED  ] " << c.name << ": the sanitizer's runtime does not allow its malloc\n";
            continue;
        }
#endif
        if (SkippedWhenSanitized(c.name, c.sanitized)) continue;
        std::vector<std::string> plainArgs = c.wrap, underArgs = c.wrap;
        plainArgs.insert(plainArgs.end(), c.app.begin(), c.app.end());
        const std::vector<std::string> instrumented = UnderQuennick(c.app);
        underArgs.insert(underArgs.end(), instrumented.begin(), instrumented.end());
        const Result plain = RunToEnd(plainArgs, "", false, limit);
        ASSERT_FALSE(plain.timedOut);
        if (c.seccomp && plain.status == 77) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << plain.err;
            continue;
        }
        ASSERT_EQ(plain.status, c.status) << plain.out << plain.err;
        const Result under = RunToEnd(underArgs, "", false, limit);
        EXPECT_FALSE(under.timedOut) << under.out << under.err;
        EXPECT_EQ(under.status, plain.status);
        EXPECT_EQ(under.out, plain.out);
        const ToolLines lines = SplitToolLines(under.err);
        EXPECT_EQ(lines.rest, plain.err) << under.err;
        EXPECT_EQ(lines.before, c.forks) << under.err;
        EXPECT_EQ(lines.parent, c.forks) << under.err;
        EXPECT_EQ(lines.child, c.forks) << under.err;
    }
}

TEST(EngineRealUse, LibraryForkingInsideTheEnginesPartOfAForkRunsAsWithoutIt) {
    // A needed library's fork handlers run inside the engine's part of a fork; here one of them
    // forks. The application forks once (SIGUSR1 blocked), then on a new thread (SIGUSR2 as
    // well), and writes the signal mask and cancellation state of the parent and the child
    // after each fork. Under the engine each row has the status and output it has without it
    // (the same lines: a process that the library's fork made and that carries on runs beside
    // another), each fork of the application is reported whole, the library's forks not at
    // all, and no other line is written. A copy that the library's fork made and that carries
    // on inside the outer fork reports nothing of that fork, and its own later forks whole.
    const std::string app = FIXTURE_DIR "/engine_nested";
    struct Case {
        std::vector<std::string> args;
        int forks;
    } cases[] = {
        {{"none"}, 2},
        {{"prepare"}, 2},
        {{"parent"}, 2},
        {{"child"}, 2},
        {{"prepare", "goes-on"}, 3},
        {{"parent", "goes-on"}, 3},
        {{"child", "goes-on"}, 2},
        // The first fork on a thread while the main thread waits: the C library takes its lock
        // of the fork handlers, and leaves it around each handler.
        {{"prepare", "on-thread"}, 2},
        // The copy that carries on holds only the forking thread, and ends with it.
        {{"parent", "on-thread", "goes-on"}, 2},
        {{"child", "on-thread"}, 2},
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    const int limit = 20;
    auto sorted = [](const std::string& text) {
        std::vector<std::string> lines = Lines(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {app};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        const Result plain = RunToEnd(args, "", false, limit);
        ASSERT_FALSE(plain.timedOut);
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        const Result under = RunToEnd(UnderQuennick(args), "", false, limit);
        EXPECT_FALSE(under.timedOut) << under.out << under.err;
        EXPECT_EQ(under.status, 0);
        EXPECT_EQ(sorted(under.out), sorted(plain.out)) << under.out;
        const ToolLines lines = SplitToolLines(under.err);
        EXPECT_EQ(lines.rest, plain.err) << under.err;
        EXPECT_EQ(lines.before, c.forks) << under.err;
        EXPECT_EQ(lines.parent, c.forks) << under.err;
        EXPECT_EQ(lines.child, c.forks) << under.err;
    }
}

// Whether the process waits in a write on its descriptor 2 (the system call write or writev,
// numbers 1 and 20 on x86-64), or sleeps in a pipe's write where its system call cannot be read.
bool WaitsWritingStandardError(pid_t pid) {
    const std::string syscall = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (!syscall.empty()) return syscall.rfind("1 0x2 ", 0) == 0 || syscall.rfind("20 0x2 ", 0) == 0;
    return ReadFile("/proc/" + std::to_string(pid) + "/wchan") == "pipe_write";
}

// Whether the process is stopped (state T in /proc/PID/stat).
bool Stopped(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// Waits up to milliseconds for pid to end; its status as Result::status has it, or -1.
int WaitStatus(pid_t pid, int milliseconds) {
    for (int waited = 0; waited <= milliseconds; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        usleep(10000);
    }
    return -1;
}

// What fd gives until every writer has closed it, or until milliseconds have passed.
std::string ReadUntilClosed(int fd, int milliseconds) {
    std::string text;
    pollfd p = {fd, POLLIN, 0};
    char buffer[4096];
    ssize_t n = 1;
    while (n > 0 && poll(&p, 1, milliseconds) > 0)
        if ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(EngineRealUse, SignalThatEndsTheProcessEndsItWhileAToolLineWaits) {
    // Standard error is a full pipe that nobody reads yet: the tool's line before the fork
    // waits. A signal whose action ends the process ends it at once, as without the engine; a
    // signal the application handles waits until the engine's part of the fork is done (its
    // handler runs after the tool's line of the parent), an ignored one does nothing, and one
    // the application blocks stays pending until it unblocks it after the fork. Each row within
    // a time limit. Real-time signals too: their default ends the process. A signal whose
    // default stops the process stops it at once as well; once continued, it runs to its end.
    struct Case {
        const char* mode;
        int sig;
        bool atOnce;  // the signal ends the application while the line waits
        int status;   // otherwise its status once its standard error is read
        bool stops = false;  // the signal stops the application while the line waits
    } cases[] = {
        {"once", SIGTERM, true, 1000 + SIGTERM},
        {"once", SIGINT, true, 1000 + SIGINT},
        {"once", SIGRTMIN, true, 1000 + SIGRTMIN},
        {"once", SIGRTMAX, true, 1000 + SIGRTMAX},
        {"once", SIGTSTP, false, 0, true},
        {"term-handled", SIGTERM, false, 0},
        {"term-ignored", SIGTERM, false, 0},
        {"term-blocked", SIGTERM, false, 1000 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.sig));
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
        std::string filler(4096, 'x');
        size_t filled = 0;
        for (size_t chunk : {filler.size(), size_t{1}}) {
            ssize_t n;
            while ((n = write(err[1], filler.data(), chunk)) > 0) filled += static_cast<size_t>(n);
        }
        ASSERT_EQ(fcntl(err[1], F_SETFL, 0), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<std::string> argText = UnderQuennick({kFork, c.mode});
        std::vector<char*> argv;
        for (std::string& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        const bool spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        if (!spawned) {
            close(err[0]);
            FAIL() << "cannot run the launcher";
        }
        bool waits = false;
        for (int i = 0; i < 1000 && !(waits = WaitsWritingStandardError(pid)); ++i) usleep(10000);
        EXPECT_TRUE(waits) << "the tool's line did not wait";
        kill(pid, c.sig);
        if (c.stops) {
            bool stopped = false;
            for (int i = 0; i < 500 && !(stopped = Stopped(pid)); ++i) usleep(10000);
            EXPECT_TRUE(stopped) << "the application did not stop while the line waited";
            kill(pid, SIGCONT);
        }
        int status = WaitStatus(pid, c.atOnce ? 5000 : 300);
        EXPECT_EQ(status, c.atOnce ? c.status : -1);
        std::string text;
        if (status == -1) {
            text = ReadUntilClosed(err[0], 10000);
            status = WaitStatus(pid, 10000);
            EXPECT_EQ(status, c.status);
        }
        if (status == -1) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(err[0]);
        if (c.atOnce) continue;
        ASSERT_GE(text.size(), filled);
        const std::vector<std::string> lines = Lines(text.substr(filled));
        // The tool's three lines, the handler's after the parent's.
        const bool handler = std::string(c.mode) == "term-handled";
        std::multiset<std::string> expected = {kBefore, kParent, kChild};
        if (handler) expected.insert("SIGTERM handled");
        EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected) << text.substr(filled);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kBefore);
        if (handler) {
            EXPECT_GT(std::find(lines.begin(), lines.end(), "SIGTERM handled") - lines.begin(),
                      std::find(lines.begin(), lines.end(), kParent) - lines.begin())
                << text.substr(filled);
        }
    }
}

// What a helper writes on the test's standard error pipe where it sent its signal.
const std::string kSignalSent = "(signal sent)\n";

// For ProcessSpec::inChild: makes standard error a pipe with room for room bytes more, and
// starts a helper process beside the program (a grandchild, whose parent ends at once). Once the
// program waits in a write on standard error, the helper sends it sig, then reads the pipe and
// passes what the program wrote there on to the test's standard error, with kSignalSent where
// the signal was sent: after what the program had written by then. The signal comes while the
// thread sleeps in that write, so its handler runs before the write returns, however soon the
// pipe is read.
void SignalWhileStandardErrorWaits(int sig, size_t room) {
    const pid_t program = getpid();
    int fds[2];
    if (pipe(fds) != 0) _exit(126);
    // A pipe keeps its bytes in pages: whole pages in every slot but the last, which has room.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(page, 'x');
    size_t filled = 0;
    for (size_t slot = 0; capacity > 0 && slot < static_cast<size_t>(capacity) / page; ++slot) {
        const size_t length = slot + 1 < static_cast<size_t>(capacity) / page ? page : page - room;
        if (write(fds[1], filler.data(), length) == static_cast<ssize_t>(length)) filled += length;
    }
    if (filled + room != static_cast<size_t>(capacity) || write(fds[1], filler.data(), room + 1) >= 0) {
        std::fprintf(stderr, "cannot leave %zu bytes of room in a pipe of %d bytes\n", room, capacity);
        _exit(126);
    }
    fcntl(fds[1], F_SETFL, 0);
    const pid_t first = fork();
    if (first == 0) {
        if (fork() != 0) _exit(0);
        close(fds[1]);
        close(0);
        close(1);
        bool waits = false;
        for (int i = 0; i < 2000 && !(waits = WaitsWritingStandardError(program)); ++i) usleep(10000);
        int queued = 0;
        if (!waits || ioctl(fds[0], FIONREAD, &queued) != 0 || static_cast<size_t>(queued) < filled) _exit(1);
        kill(program, sig);
        // The filler, then what was written before the signal, the mark, and the rest.
        std::vector<char> buffer(page);
        size_t before = static_cast<size_t>(queued);
        for (bool marked = false;;) {
            if (before == 0 && !marked) {
                marked = true;
                if (write(2, kSignalSent.data(), kSignalSent.size()) < 0) _exit(1);
            }
            const ssize_t n = read(fds[0], buffer.data(), before > 0 ? std::min(before, buffer.size()) : buffer.size());
            if (n <= 0) _exit(0);
            const size_t skip = filled > 0 ? std::min(filled, static_cast<size_t>(n)) : 0;
            filled -= skip;
            before -= std::min(before, static_cast<size_t>(n));
            if (static_cast<size_t>(n) > skip && write(2, buffer.data() + skip, static_cast<size_t>(n) - skip) < 0) _exit(1);
        }
    }
    if (first < 0 || waitpid(first, nullptr, 0) != first) _exit(126);
    // The helper reads the program's system call, which a kernel that lets a process look only
    // into its descendants' (Yama) shows it only so.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
}

TEST(EngineRealUse, HandlerThatForksInsideTheAfterForkCallbacksRunsAsWithoutTheEngine) {
    // A fault or trap signal (never blocked by the engine) that another process sends while the
    // tool's after-fork line waits on a full standard error (without the engine, while the
    // application's own line after the fork waits) runs the application's handler inside the
    // engine's part of the fork, and that handler forks, as a crash handler starts a reporter.
    // Its fork is one inside the engine's part: not reported, and the outer fork's saved state
    // is kept. Each signal under Quennick (which would wait for ever on its own lock
    // if that fork were taken for a new one) and under a tool without a lock of its own (which
    // would leave the mask and the cancellation state of that fork behind): the same status,
    // output (the handler's child's status; the mask and cancellation state of the parent and
    // the child afterwards) and standard error as without the engine, the fork reported once.
    struct Tool {
        const char* name;
        std::string path;
        std::vector<std::string> env;
    } tools[] = {{"Quennick", QUENNICK, {}}, {"a tool without a lock", TEST_TOOL, {"DUZ_TEST_NO_LOCK=1"}}};
    // The before-fork line fits, the after-fork lines wait.
    const size_t room = kBefore.size() + 1;
    const std::string app = FIXTURE_DIR "/engine_crashfork";
    auto sorted = [](const std::string& text) {
        std::vector<std::string> lines = Lines(text);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        SCOPED_TRACE(strsignal(sig));
        const std::vector<std::string> args = {app, std::to_string(sig)};
        auto run = [&](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
            return Ran(RunProcess({.argv = argv, .env = env, .out = ProcessStream::PIPE, .err = ProcessStream::PIPE,
                                   .inChild = [sig, room] { SignalWhileStandardErrorWaits(sig, room); }}));
        };
        const Result plain = run(args, {});
        ASSERT_FALSE(plain.timedOut);
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        ASSERT_NE(plain.out.find("handler of signal " + std::to_string(sig) + ": child status 5\n"), std::string::npos)
            << plain.out;
        ASSERT_EQ(plain.err.rfind(kSignalSent, 0), 0u) << plain.err;
        for (const Tool& tool : tools) {
            SCOPED_TRACE(tool.name);
            std::vector<std::string> under = {DUZ_LAUNCHER, "-t", tool.path, "--"};
            under.insert(under.end(), args.begin(), args.end());
            const Result r = run(under, tool.env);
            EXPECT_FALSE(r.timedOut) << r.out << r.err;
            EXPECT_EQ(r.err.rfind(kBefore + "\n" + kSignalSent, 0), 0u)
                << "the signal was not sent while the after-fork line waited\n" << r.err;
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(sorted(r.out), sorted(plain.out)) << r.out;
            const ToolLines lines = SplitToolLines(r.err);
            EXPECT_EQ(lines.rest, plain.err) << r.err;
            EXPECT_EQ(lines.before, 1) << r.err;
            EXPECT_EQ(lines.parent, 1) << r.err;
            EXPECT_EQ(lines.child, 1) << r.err;
        }
    }
}

TEST(EngineRealUse, BackgroundJobOfATerminalThatStopsTheirOutputRunsOnPastTheToolsLines) {
    // A background job of a terminal with tostop, whose standard error is that terminal: the
    // application writes nothing there and runs to its end; under the engine the tool's lines
    // reach the terminal and the job still runs to its end, as without the engine, instead of
    // stopping at the first line by SIGTTOU.
    const std::string runner = FIXTURE_DIR "/engine_tostop";
    const Result plain = RunToEnd({runner, kFork, "once"}, "");
    ASSERT_FALSE(plain.timedOut);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(plain.out.rfind("exited 0\n", 0), 0u) << plain.out;
    std::vector<std::string> args = UnderQuennick({kFork, "once"});
    args.insert(args.begin(), runner);
    const Result under = RunToEnd(args, "");
    EXPECT_FALSE(under.timedOut);
    EXPECT_EQ(under.status, 0) << under.err;
    EXPECT_EQ(under.out.rfind("exited 0\n", 0), 0u) << under.out;
    const ToolLines lines = SplitToolLines(under.out.substr(under.out.find('\n') + 1));
    EXPECT_EQ(lines.before, 1) << under.out;
    EXPECT_EQ(lines.parent, 1) << under.out;
    EXPECT_EQ(lines.child, 1) << under.out;
}

TEST(EngineRun, KitLibrariesLoadOnFirstUse) {
    // The tools do not carry the decoder's and the debug-information reader's libraries as
    // needed ones: an instrumented program starts and forks without them.
    Result needed = RunProgram("/usr/bin/readelf", {"-d", "-W", QUENNICK});
    ASSERT_EQ(needed.status, 0) << needed.err;
    EXPECT_NE(needed.out.find("libc.so.6"), std::string::npos) << needed.out;
    for (const char* library : {"libcapstone", "libdw", "libelf", "libz"})
        EXPECT_EQ(needed.out.find(library), std::string::npos) << library;

    // A tool that uses them gets them on first use: its listing of the sample's routines, with
    // instruction counts and source lines, is Marvolt's.
    Result listing = RunProgram(MARVOLT, {"-i", FIXTURE_DIR "/sample"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::string expected, name;
    int count = 0, line = 0, withLines = 0;
    auto flush = [&] {
        if (!name.empty()) expected += name + " " + std::to_string(count) + " " + std::to_string(line) + "\n";
    };
    for (const std::string& text : Lines(listing.out)) {
        std::istringstream in(text);
        std::string first;
        in >> first;
        if (first == "Rtn:") {
            flush();
            std::string address;
            in >> address >> name;
            count = line = 0;
        } else if (first == "Section:") {
            flush();
            name.clear();
        } else if (first == "File") {
            std::string file, word, hex;
            in >> file >> word >> hex;
            line = std::stoi(hex, nullptr, 16);
            ++withLines;
        } else if (text.rfind("      ", 0) == 0) {
            ++count;
        }
    }
    flush();
    ASSERT_GT(withLines, 0) << listing.out;
    Result r = Duz(Under(LAZY_TOOL, {"/bin/true"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}
}  // namespace
