// Quennick's check in a new child reads /proc/PID/stat of the process that forked it, through a
// path that it writes digit by digit (no formatting function inside the fork): the path for ids
// of every length, and end to end, orphaned children whose parent's id has several digits where
// ids made of some of those digits name live processes older than the child.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fork_tool/stat_path.h"
#include "support/run_process.h"

namespace {

TEST(QuennickStatPath, HoldsEveryDigitOfTheIdInOrder) {
    const struct {
        INT32 pid;
        const char* path;
    } cases[] = {
        {1, "/proc/1/stat"},         {9, "/proc/9/stat"},
        {10, "/proc/10/stat"},       {14, "/proc/14/stat"},
        {123, "/proc/123/stat"},     {1002, "/proc/1002/stat"},
        {32768, "/proc/32768/stat"}, {4194304, "/proc/4194304/stat"},  // the largest pid_max
        {2147483647, "/proc/2147483647/stat"},                          // the largest INT32
    };
    for (const auto& c : cases) {
        char path[32];
        std::memset(path, 'x', sizeof path);  // the path's own terminator must end it
        StatPath(c.pid, path);
        EXPECT_STREQ(path, c.path);
    }
}

// The flags of unshare(1) that make a new process-id namespace with its own /proc, where the
// next id can be chosen (as root without a new user namespace, else in one); none where that
// cannot be done.
std::vector<std::string> NamespaceWithChosenIds() {
    for (const char* flags : {"-pf", "-Urpf"}) {
        const ProcessResult r = RunProcess({.argv = {"unshare", flags, "--mount-proc", "sh", "-c",
                                                     "echo 100 > /proc/sys/kernel/ns_last_pid"},
                                            .out = ProcessStream::PIPE, .err = ProcessStream::PIPE});
        if (r.started && r.Status(1000) == 0) return {"unshare", flags, "--mount-proc"};
    }
    return {};
}

TEST(QuennickRealUse, OrphanedChildWhoseParentHasAnIdOfSeveralDigitsPassesItsCheck) {
    // The application runs as process 1 of a new process-id namespace, where it chooses the
    // ids: it starts processes that wait under the older ids of the row, then a double fork
    // whose middle process gets the row's id and exits at once. The test build of the tool
    // holds the grandchild's check until the middle process has ended (a zombie until the
    // application reaps it, after the grandchild's end): the check must read the entry of
    // that id and let the grandchild run on. The entry of the id without its last digit,
    // without its first or with its digits reversed names a live process that started before
    // the grandchild: read instead, it would end the grandchild with "DUZ_GetPid() fails in
    // child process".
    const std::vector<std::string> unshare = NamespaceWithChosenIds();
    if (unshare.empty()) GTEST_SKIP() << "no new process-id namespace whose next id can be chosen";
    const struct {
        const char* name;
        std::vector<std::string> ids;  // the middle process's, then the older processes'
    } cases[] = {
        {"middle process 14, process 1 is the application", {"14"}},
        {"middle process 123, processes 12, 23 and 321 are older", {"123", "12", "23", "321"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = unshare;
        args.insert(args.end(), {DUZ_LAUNCHER, "-t", TEST_TOOL, "--", FIXTURE_DIR "/engine_orphan", "ids"});
        args.insert(args.end(), c.ids.begin(), c.ids.end());
        const ProcessResult r =
            RunProcess({.argv = args, .out = ProcessStream::PIPE, .err = ProcessStream::PIPE, .limitSeconds = 60});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.Status(1000), 0) << r.err;
        EXPECT_EQ(r.out, "grandchild ran, LD_PRELOAD (none)\nchild exited with 0; grandchild done\n");
        // Each fork (the waiting processes', the child's, the grandchild's) reported whole,
        // and no other line.
        const int forks = static_cast<int>(c.ids.size()) + 1;
        int before = 0, parent = 0, child = 0;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) {
            before += line == "TOOL: Before fork.";
            parent += line == "TOOL: After fork in parent.";
            child += line == "TOOL: After fork in child.";
            EXPECT_EQ(line.rfind("TOOL: ", 0), 0u) << r.err;
        }
        EXPECT_EQ(before, forks) << r.err;
        EXPECT_EQ(parent, forks) << r.err;
        EXPECT_EQ(child, forks) << r.err;
    }
}

}  // namespace
