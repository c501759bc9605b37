// The tests' way of running a child process: its time limit, its streams, its environment and
// its status.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/run_process.h"

namespace {

// Whether the process has ended (gone, or a zombie that its new parent has not yet reaped),
// waiting up to five seconds for it.
bool Ends(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, name, state;
        if (!(stat >> pidText >> name >> state) || state == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that does not end within its limit is killed with the processes it started, the test
// fails with a line that names the command and the limit, and the run returns once they are
// killed, whether its streams are pipes (which the started process holds open) or files. A run
// that waited for them instead would wait far beyond ctest's limit of the test.
TEST(RunProcess, ChildThatOutlivesItsLimitIsKilledWithItsGroup) {
    for (ProcessStream stream : {ProcessStream::PIPE, ProcessStream::FILE}) {
        SCOPED_TRACE(stream == ProcessStream::PIPE ? "pipes" : "files");
        ProcessResult r;
        EXPECT_NONFATAL_FAILURE(r = RunProcess({.argv = {"sh", "-c", "sleep 3600 & echo $!; wait"},
                                                .out = stream,
                                                .err = stream,
                                                .limitSeconds = 1}),
                                "`sh -c sleep 3600 & echo $!; wait` did not end within 1 s");
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_EQ(r.Status(128), 128 + SIGKILL);
        if (stream == ProcessStream::PIPE) {  // a file is read only once the child has ended
            const pid_t started = std::atoi(r.out.c_str());
            ASSERT_GT(started, 0) << r.out;
            EXPECT_TRUE(Ends(started)) << "the process the child started still runs";
        }
    }
}

// A child that ends in time neither fails the test nor is reported as killed.
TEST(RunProcess, ChildWithinItsLimit) {
    const ProcessResult r = RunProcess({.argv = {"sh", "-c", "sleep 0.2; echo done"}, .limitSeconds = 5});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "done\n");
}

// A pipe is read until every process that holds it has closed it; a file only until the child
// itself has ended.
TEST(RunProcess, PipesWaitForEveryWriterFilesForTheChild) {
    const std::vector<std::string> argv = {"sh", "-c", "(sleep 2; echo late; echo late >&2) & echo early"};
    const ProcessResult piped = RunProcess({.argv = argv, .out = ProcessStream::PIPE, .err = ProcessStream::PIPE});
    EXPECT_EQ(piped.out, "early\nlate\n");
    EXPECT_EQ(piped.err, "late\n");
    const ProcessResult filed = RunProcess({.argv = argv});
    EXPECT_EQ(filed.out, "early\n");
    EXPECT_EQ(filed.err, "");
    EXPECT_EQ(filed.exitCode, 0);
}

// Standard input, the working directory, and the status: the exit status, or the signal.
TEST(RunProcess, InputDirectoryAndStatus) {
    struct Case {
        const char* name;
        ProcessSpec spec;
        std::string out, err;
        int exitCode, signal;
    };
    const std::vector<Case> cases = {
        {"input", {.argv = {"cat"}, .input = "one\ntwo"}, "one\ntwo", "", 0, 0},
        {"no input", {.argv = {"cat"}}, "", "", 0, 0},
        {"directory", {.argv = {"pwd"}, .dir = "/usr/bin"}, "/usr/bin\n", "", 0, 0},
        {"no such directory", {.argv = {"pwd"}, .dir = "/no/such/dir"}, "",
         "cannot enter /no/such/dir: No such file or directory\n", 127, 0},
        {"exit status and standard error", {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, "out\n", "err\n", 3,
         0},
        {"signal", {.argv = {"sh", "-c", "kill -TERM $$"}}, "", "", -1, SIGTERM},
        {"no such program", {.argv = {"no-such-program-of-the-tests"}}, "",
         "cannot run no-such-program-of-the-tests: No such file or directory\n", 127, 0},
        {"a function only", {.inChild = [] { std::printf("in the child\n"); std::fflush(stdout); }}, "in the child\n", "",
         0, 0},
        {"a function that ends the child", {.inChild = [] { _exit(5); }}, "", "", 5, 0},
        {"a function before the program", {.argv = {"echo", "moved"}, .inChild = [] { dup2(2, 1); }}, "", "moved\n", 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = RunProcess(c.spec);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.Status(1000), c.signal ? 1000 + c.signal : c.exitCode);
    }
}

// The environment: the test's with variables set and removed, or exactly the entries given.
TEST(RunProcess, Environment) {
    ASSERT_EQ(setenv("RUN_PROCESS_KEPT", "k", 1), 0);
    ASSERT_EQ(setenv("RUN_PROCESS_REMOVED", "r", 1), 0);
    const std::vector<std::string> changed =
        OutputLines(RunProcess({.argv = {"env"}, .env = {"RUN_PROCESS_SET=s", "RUN_PROCESS_REMOVED", "RUN_PROCESS_KEPT=new"}}));
    auto has = [&](const std::string& entry) { return std::find(changed.begin(), changed.end(), entry) != changed.end(); };
    EXPECT_TRUE(has("RUN_PROCESS_SET=s"));
    EXPECT_TRUE(has("RUN_PROCESS_KEPT=new"));
    EXPECT_FALSE(has("RUN_PROCESS_KEPT=k"));
    EXPECT_FALSE(has("RUN_PROCESS_REMOVED=r"));
    EXPECT_TRUE(has("PATH=" + std::string(getenv("PATH"))));
    // Only the entries given, in their order; the program is still found on the test's PATH.
    const ProcessResult only = RunProcess({.argv = {"env"}, .env = {"B=2", "A=1", "C"}, .onlyEnv = true});
    EXPECT_EQ(only.out, "B=2\nA=1\n");
    unsetenv("RUN_PROCESS_KEPT");
    unsetenv("RUN_PROCESS_REMOVED");
}

TEST(RunProcess, CommandSplitsItsArgumentsAtBlanks) {
    EXPECT_EQ(Command("/bin/prog", "  -a 1\t-b  "), (std::vector<std::string>{"/bin/prog", "-a", "1", "-b"}));
    EXPECT_EQ(Command("prog", ""), (std::vector<std::string>{"prog"}));
}

}  // namespace
