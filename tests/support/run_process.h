// Running a program (or a function) in a child process from a test, within a time limit. The
// child runs in a process group of its own; when the limit passes before it has ended, the group
// is killed and the test fails with a line that names the command and the limit, so that a
// program that hangs fails its test in seconds instead of stalling the whole run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// How the child's standard output or standard error is kept.
enum class ProcessStream {
    FILE,     // a file of its own, read once the child has ended; a process that keeps it open
              // after that (a daemon) is not waited for
    PIPE,     // a pipe, read until every process that holds it has closed it, daemons and orphans
              // included
    INHERIT,  // the test's own
};

// The time limit of a child unless its spec gives another: far above what any program the tests
// run takes on a loaded machine, far below the test runner's own limit.
constexpr int kProcessLimitSeconds = 20;

struct ProcessSpec {
    // The program and its arguments; a name without a slash is looked up on PATH. Empty: the
    // child runs inChild only, and ends with status 0 when that returns.
    std::vector<std::string> argv{};
    std::string input{};           // the bytes of standard input
    std::vector<std::string> env{};  // "NAME=value" sets a variable, "NAME" removes it
    bool onlyEnv = false;          // the environment is env's "NAME=value" entries, in their order
    std::string dir{};             // the working directory; "" for the test's
    ProcessStream out = ProcessStream::FILE, err = ProcessStream::FILE;
    // Runs in the child once its streams and directory are set, before the program starts: a
    // change of a standard descriptor, of a signal's action, of a resource limit.
    std::function<void()> inChild{};
    int limitSeconds = kProcessLimitSeconds;
    // A slow reader of PIPE streams: the first read readDelayUs microseconds after the start,
    // then reads of at most readPiece bytes, readPauseUs apart.
    unsigned readDelayUs = 0, readPauseUs = 0;
    size_t readPiece = 65536;
};

struct ProcessResult {
    bool started = false;   // the child was made (a program that cannot be run ends it with 127)
    bool timedOut = false;  // killed at the time limit; the test has failed
    int exitCode = -1;      // the exit status, or -1 when a signal ended the child
    int signal = 0;         // the signal that ended the child, or 0
    std::string out, err;   // what the FILE and PIPE streams received

    // The exit status, or signalBase plus the signal that ended the child; -1 when there was none.
    int Status(int signalBase) const { return signal ? signalBase + signal : exitCode; }
};

ProcessResult RunProcess(const ProcessSpec& spec);

// The standard output of a program, each line without its end.
std::vector<std::string> OutputLines(const ProcessResult& result);

// The program followed by the words of args, which blanks separate.
std::vector<std::string> Command(const std::string& program, const std::string& args);
