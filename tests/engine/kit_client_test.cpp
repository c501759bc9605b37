// The kit's client side: locks, the client lock and its check, fork functions, process id and
// program start. Tests that start the program run in a child process (EXPECT_EXIT), so that the
// started state does not leak into other tests.
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "duz/client.h"
#include "duz/fork.h"
#include "duz/lock.h"
#include "duz/start.h"
#include "support/run_process.h"

namespace {
// Runs body in a forked child, within the time limit of a child, and reports whether it
// returned true (status 0).
template <class Body>
bool InChild(Body body) {
    // body runs in the forked copy and its result reaches the parent only as the exit status, 0
    // for true and 1 for false; _exit keeps the child from running the exit handlers of the test
    // binary.
    return RunProcess({.out = ProcessStream::INHERIT, .err = ProcessStream::INHERIT, .inChild = [&] {
                           _exit(body() ? 0 : 1);
                       }}).exitCode == 0;
}

// A lock records the owner id given to DUZ_GetLock and shows 0 once released. The counter step is
// a plain read and write, so 4 threads of 20000 steps reach 80000 only if the lock lets no two
// steps overlap.
TEST(DuzLock, RecordsOwnerAndExcludes) {
    DUZ_LOCK lock;
    DUZ_InitLock(&lock);
    DUZ_GetLock(&lock, 7);
    EXPECT_EQ(DUZ_LockOwner(&lock), 7);
    DUZ_ReleaseLock(&lock);
    EXPECT_EQ(DUZ_LockOwner(&lock), 0);

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                DUZ_GetLock(&lock, t + 1);
                counter = counter + 1;
                DUZ_ReleaseLock(&lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(ClientLock, InactiveBeforeTheProgramStarts) {
    // Before DUZ_StartProgram, taking and releasing the client lock leaves the caller not owning
    // it.
    DUZ_LockClient();
    EXPECT_FALSE(DUZ_CallerOwnsClientMutex());
    DUZ_UnlockClient();
    CheckDuzClientLock("RTN_FindByAddress");  // returns: DUZ_Init has run, no program started
}

TEST(ClientLock, RecursivePerThreadAndKeptAcrossFork) {
    EXPECT_EXIT(
        {
            DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
            bool ok = DUZ_CLIENT_STATE::Instance().ProgramStarted() && !DUZ_CallerOwnsClientMutex();
            DUZ_LockClient();
            DUZ_LockClient();
            DUZ_UnlockClient();
            ok = ok && DUZ_CallerOwnsClientMutex();
            CheckDuzClientLock("RTN_FindByName");
            bool otherOwns = true;
            std::thread([&] { otherOwns = DUZ_CallerOwnsClientMutex(); }).join();
            ok = ok && !otherOwns;
            // The forking thread holds the lock in the child too and can release and retake it.
            ok = ok && InChild([] {
                     // The parent took the lock twice and released it once before forking, so the
                     // child starts with one hold; it reads ownership first, then releases and
                     // retakes, which must finish in the child for it to exit 0.
                     bool owns = DUZ_CallerOwnsClientMutex();
                     DUZ_UnlockClient();
                     DUZ_LockClient();
                     return owns;
                 });
            DUZ_UnlockClient();
            ok = ok && !DUZ_CallerOwnsClientMutex();
            // Another thread can take it now.
            std::thread([] {
                // The parent's last release drops its holds to zero; had one remained, this thread
                // would block and the join would never return.
                DUZ_LockClient();
                DUZ_UnlockClient();
            }).join();
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ClientLock, CheckAfterStartStopsAThreadWithoutTheLock) {
    // Without the lock after a start, the check ends the process with status 2; the expected
    // message is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
            CheckDuzClientLock("RTN_FindByAddress");
        },
        testing::ExitedWithCode(2), "RTN_FindByAddress\\(\\) must be called while holding the client lock");
    // With checkClientLock off, the same call returns and the child reaches exit(0).
    EXPECT_EXIT(
        {
            DUZ_StartProgram(DUZ_CONFIGURATION_INFO{.checkClientLock = false});
            CheckDuzClientLock("RTN_FindByAddress");
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProgramStart, MarksStartedOnceAndReturnsWithoutAnEngine) {
    EXPECT_TRUE(DUZ_CreateDefaultConfigurationInfo().checkClientLock);
    EXPECT_EQ(DUZ_Engine(), nullptr);
    EXPECT_EXIT(
        {
            DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
            exit(DUZ_CLIENT_STATE::Instance().ProgramStarted() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A second start in the same process ends it with status 2 and a message containing "already
    // started".
    EXPECT_EXIT(
        {
            DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
            DUZ_StartProgram(DUZ_CreateDefaultConfigurationInfo());
        },
        testing::ExitedWithCode(2), "already started");
}

TEST(ClientInterface, ExportsTheTable) {
    // ClientIntC and ClientInt give the same table, which carries the header's version and both
    // fork entries; the commit hash is a non-empty string.
    CLIENT_INT* table = ClientIntC();
    EXPECT_EQ(table, ClientInt());
    EXPECT_EQ(table->version, DUZ_CLIENT_INT_VERSION);
    EXPECT_NE(table->ForkBefore, nullptr);
    EXPECT_NE(table->ForkEndUnreported, nullptr);
    EXPECT_NE(DuzCommitHashC(), nullptr);
    EXPECT_GT(std::strlen(DuzCommitHashC()), 0u);
}

// Filled by the callbacks below over the whole run: each call appends name, thread id and
// argument, then a space, so First with thread 3 and "a" appends "first3a ".
std::string forkLog;

void Log(const char* name, THREADID tid, void* arg) {
    forkLog += std::string(name) + std::to_string(tid) + static_cast<const char*>(arg) + " ";
}
void First(THREADID tid, const CONTEXT*, void* arg) { Log("first", tid, arg); }
void Second(THREADID tid, const CONTEXT*, void* arg) { Log("second", tid, arg); }
void Parent(THREADID tid, const CONTEXT*, void* arg) { Log("parent", tid, arg); }
void Child(THREADID tid, const CONTEXT*, void* arg) { Log("child", tid, arg); }

TEST(ForkFunctions, RunPerPointInRegistrationOrder) {
    static char a[] = "a", b[] = "b", c[] = "c";
    // A point outside the enumeration and a null callback are refused and never run.
    EXPECT_FALSE(DUZ_AddForkFunction(static_cast<FPOINT>(3), First, nullptr));
    EXPECT_FALSE(DUZ_AddForkFunction(FPOINT_BEFORE, nullptr, nullptr));
    EXPECT_TRUE(DUZ_AddForkFunction(FPOINT_AFTER_IN_CHILD, Child, c));
    EXPECT_TRUE(DUZ_AddForkFunction(FPOINT_BEFORE, Second, b));
    EXPECT_TRUE(DUZ_AddForkFunction(FPOINT_AFTER_IN_PARENT, Parent, a));
    EXPECT_TRUE(DUZ_AddForkFunction(FPOINT_BEFORE, First, a));
    // Each entry runs the callbacks of its point in registration order with the given thread id:
    // the before list holds Second then First, so ForkBefore(3) logs "second3b first3a", then
    // ForkAfterInParent(3) logs "parent3a".
    CLIENT_INT* table = ClientInt();
    table->ForkBefore(3, nullptr);
    table->ForkAfterInParent(3, nullptr);
    table->ForkBefore(0, nullptr);
    table->ForkAfterInChild(0, nullptr);
    // A fork that ends in a copy where it is not reported calls no after-fork callback.
    table->ForkBefore(1, nullptr);
    // After ForkBefore(1), ending unreported runs neither after-fork list, so the log stops at
    // "first1a ".
    table->ForkEndUnreported();
    EXPECT_EQ(forkLog, "second3b first3a parent3a second0b first0a child0c second1b first1a ");
}

TEST(ProcessId, AskedOfTheSystemAtEachCall) {
    const INT32 parent = DUZ_GetPid();
    EXPECT_EQ(parent, getpid());
    // In the forked child the id must be the child's own rather than the value the parent got, and
    // getppid shows the child was forked from this process.
    EXPECT_TRUE(InChild([parent] { return DUZ_GetPid() != parent && DUZ_GetPid() == getpid() && getppid() == parent; }));
}
}  // namespace
