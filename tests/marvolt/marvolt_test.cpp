// Marvolt end to end: usage, the input option, open failures, exit statuses, and the section
// lines of real files against readelf.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf/elf_builder.h"
#include "support/run_process.h"

namespace {

struct RunResult {
    std::string out, err;
    int status;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The streams of a run, and its status: the exit status, or 128 plus the signal that ended it.
RunResult Ran(const ProcessResult& p) { return {p.out, p.err, p.Status(128)}; }

// Runs a program with the arguments in the directory, capturing both streams and the status.
RunResult RunIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Ran(RunProcess({.argv = argv, .dir = dir}));
}
RunResult Marvolt(const std::vector<std::string>& args) { return RunIn(::testing::TempDir(), MARVOLT, args); }

std::string Fixture(const std::string& name) { return std::string(MARVOLT_FIXTURE_DIR) + "/" + name; }

// (address, name) of every section header, in table order, as readelf -S -W gives them.
std::vector<std::pair<unsigned long long, std::string>> ReadelfSections(const std::string& path) {
    const RunResult r = RunIn(".", MARVOLT_READELF, {"-S", "-W", path});
    std::vector<std::pair<unsigned long long, std::string>> out;
    static const std::regex line(R"(^\s*\[\s*\d+\]\s(.*?)\s*(\S+)\s+([0-9a-f]{8,16})\s+[0-9a-f]{6,}\s)");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out.emplace_back(std::stoull(m[3], nullptr, 16), m[1]);
    }
    return out;
}

// The same from Marvolt's section lines: "Section: ", address right-aligned in 8, " ", name.
std::vector<std::pair<unsigned long long, std::string>> MarvoltSections(const std::string& listing) {
    std::vector<std::pair<unsigned long long, std::string>> out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Section: ", 0) != 0) continue;
        const size_t start = l.find_first_not_of(' ', 9);
        const size_t blank = l.find(' ', start);
        EXPECT_GE(blank, 17u) << l;  // at least eight characters of address
        out.emplace_back(std::stoull(l.substr(start, blank - start), nullptr, 16), l.substr(blank + 1));
    }
    return out;
}

TEST(Marvolt, UsageOnHelpAndCommandLineErrors) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"-no_such_option"}, {"-i"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const RunResult r = Marvolt(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("This tool disassembles an image.\n\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-i"), std::string::npos);
        EXPECT_NE(r.err.find("<imagename>"), std::string::npos);
        EXPECT_NE(r.err.find("specify an image to read"), std::string::npos);
        if (args[0] == "-h") {
            EXPECT_EQ(r.err.rfind("This tool disassembles an image.\n\n", 0), 0u);
            EXPECT_EQ(r.err.back(), '\n');
        }
    }
}

TEST(Marvolt, InputOption) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, "Could not open <imagename>\n", 1},
        {{"-i", "a"}, "Could not open a\n", 1},
        {{"-i", "a", "-i", "a"}, "Could not open a\n", 1},  // the same value again is accepted
        {{"-i", "a", "-i", "b"}, "", 2},                    // a second value is the kit's fatal error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = Marvolt(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// Every malformed file: the open-failure line with the path, status 1, nothing else.
TEST(Marvolt, MalformedFilesCannotBeOpened) {
    for (const RefusedCase& c : RefusedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = Fixture("elf_gen/bad_" + c.name);
        const RunResult r = Marvolt({"-i", path});
        EXPECT_EQ(r.out, "Could not open " + path + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

// One section line per section header, in table order with the null entry first, with the
// addresses and names that readelf gives.
TEST(Marvolt, SectionsMatchReadelf) {
    const std::vector<std::string> files = {
        Fixture("elf_dynamic"),   Fixture("elf_static"),         Fixture("elf_shared.so"),
        Fixture("elf_object.o"),  Fixture("elf_x32.o"),          Fixture("elf_relr"),
        Fixture("sample"),        Fixture("elf_gen/ok_small_exec_elf32"), Fixture("elf_gen/ok_relr"),
        "/lib64/ld-linux-x86-64.so.2",
    };
    int compared = 0;
    for (const std::string& f : files) {
        if (::access(f.c_str(), R_OK) != 0) continue;  // a variant the toolchain cannot build
        SCOPED_TRACE(f);
        const RunResult r = Marvolt({"-i", f});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto expected = ReadelfSections(f);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.front(), std::make_pair(0ull, std::string()));
        EXPECT_EQ(MarvoltSections(r.out), expected);
        ++compared;
    }
    EXPECT_GE(compared, 6);
}

// Addresses are right-aligned in eight characters; wider ones are printed whole.
TEST(Marvolt, AddressFormatting) {
    const RunResult r = Marvolt({"-i", Fixture("elf_gen/ok_wide_addresses")});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> sections;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Section: ", 0) == 0) sections.push_back(l);
    EXPECT_EQ(sections, (std::vector<std::string>{"Section:        0 ", "Section:     1000 .text",
                                                  "Section: 123456789a .wide", "Section:        0 .shstrtab"}));
}

}  // namespace

namespace {

// The sample of `make run` shows every kind of line of a complete listing: sections, routines
// with their source file and line (in hexadecimal), instructions, and a recorded run.
TEST(Marvolt, SampleListingShowsEveryKindOfLine) {
    const RunResult r = Marvolt({"-i", Fixture("sample")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    static const std::regex section(R"(^Section: [ 0-9a-f]{7}[0-9a-f] .*$)");
    static const std::regex routine(R"(^  Rtn: [ 0-9a-f]{7}[0-9a-f] (next|square|sum_squares|_start)$)");
    static const std::regex source(R"(^File .*sample\.c Line [0-9a-f]+$)");
    static const std::regex instruction(R"(^    [ 0-9a-f]{7}[0-9a-f] \S.*$)");
    static const std::regex run(R"(^  rtnInternalRangeList\.push_back [ 0-9a-f]{7}[0-9a-f] [ 0-9a-f]{7}[0-9a-f]$)");
    int sections = 0, routines = 0, sources = 0, instructions = 0, runs = 0;
    std::string previous;
    for (const std::string& l : lines) {
        if (std::regex_match(l, section)) {
            ++sections;
        } else if (std::regex_match(l, routine)) {
            ++routines;
        } else if (std::regex_match(l, source)) {
            ++sources;
            EXPECT_EQ(previous.rfind("  Rtn: ", 0), 0u) << "a source line follows its routine line";
        } else if (std::regex_match(l, instruction)) {
            ++instructions;
        } else if (std::regex_match(l, run)) {
            ++runs;
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
        previous = l;
    }
    EXPECT_EQ(sections, static_cast<int>(ReadelfSections(Fixture("sample")).size()));
    EXPECT_EQ(routines, 4);
    EXPECT_EQ(sources, 3);  // the routine written in assembly has none
    EXPECT_GE(instructions, 10);
    EXPECT_EQ(runs, 1);
    // _start is on line 33 of the source: printed in hexadecimal.
    const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" _start"); });
    ASSERT_NE(start, lines.end());
    ASSERT_NE(start + 1, lines.end());
    EXPECT_TRUE((start + 1)->ends_with("sample.c Line 21")) << *(start + 1);
}

}  // namespace

namespace {

// A routine whose instruction list has a gap (a byte that does not decode) records the run that
// the gap ends, after the line of the first instruction behind the gap; the last run is never
// recorded.
TEST(Marvolt, RunRecordedAfterAGap) {
    const RunResult r = Marvolt({"-i", Fixture("elf_gen/ok_decode_hole")});
    EXPECT_EQ(r.status, 0);
    const std::string expected =
        "Section:   401000 .text\n"
        "  Rtn:   401000 .text\n"
        "      401000 nop\n"
        "      401001 nop\n"
        "      401010 mov rax, rdi\n"
        "  rtnInternalRangeList.push_back   401000   401002\n"
        "      401013 ret\n"
        "Section:   600000 .data\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

}  // namespace

namespace {

struct WRITE {
    int fd;
    std::string bytes;
};

// The variables that preload the write logger (see write_log.c) with the given settings. In a
// build under AddressSanitizer the logger comes before the sanitizer's library, which the
// sanitizer accepts only when told to.
std::vector<std::string> WithWriteLogger(std::vector<std::string> settings) {
    settings.push_back("LD_PRELOAD=" + std::string(MARVOLT_WRITE_LOG_LIB));
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return settings;
}

// Runs Marvolt with the write logger preloaded (and the logger's further variables in env): the
// writes to standard output and standard error, in order.
std::vector<WRITE> LoggedWrites(const std::vector<std::string>& args, int* status,
                                const std::vector<std::string>& env = {}) {
    const std::string log = ::testing::TempDir() + "marvolt_writes_" + std::to_string(::getpid());
    ::unlink(log.c_str());
    std::vector<std::string> argv = {MARVOLT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> settings = env;
    settings.push_back("MARVOLT_WRITE_LOG=" + log);
    *status = RunProcess({.argv = argv, .env = WithWriteLogger(settings)}).Status(128);
    const std::string text = ReadAll(log);
    ::unlink(log.c_str());
    std::vector<WRITE> writes;
    size_t at = 0;
    while (at < text.size()) {
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;
        std::istringstream header(text.substr(at, eol - at));
        WRITE w{};
        size_t length = 0;
        header >> w.fd >> length;
        w.bytes = text.substr(eol + 1, length);
        at = eol + 1 + length;
        writes.push_back(w);
    }
    return writes;
}

// Every line of the listing reaches the system in a write of its own, at its end, so that the
// lines written are in the output whatever ends the process; only the two repetition lines go
// together, and long lines are written whole.
TEST(Marvolt, EveryLineIsOneWrite) {
    struct Case {
        std::string file;
        int status;
        std::string lastWrite;  // the end of the listing's last write
    };
    const std::vector<Case> cases = {
        {Fixture("sample"), 0, ""},
        {Fixture("fetch_repeat"), 1,
         "***Error - above instruction already appeared in this RTN\n  in rtnInternalRangeList   401000   40100c\n"},
        {Fixture("marvolt_long_name"), 0, ""},
        {Fixture("marvolt_longer_name"), 0, ""},
        {Fixture("no_such_file"), 1, "Could not open " + Fixture("no_such_file") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int status = -1;
        const std::vector<WRITE> writes = LoggedWrites({"-i", c.file}, &status);
        EXPECT_EQ(status, c.status);
        ASSERT_FALSE(writes.empty());
        size_t pairs = 0;
        for (const WRITE& w : writes) {
            EXPECT_EQ(w.fd, 1) << w.bytes;
            ASSERT_FALSE(w.bytes.empty());
            EXPECT_EQ(w.bytes.back(), '\n') << w.bytes;
            const auto lines = std::count(w.bytes.begin(), w.bytes.end(), '\n');
            if (w.bytes.rfind("***Error", 0) == 0) {
                EXPECT_EQ(lines, 2) << w.bytes;
                ++pairs;
            } else {
                EXPECT_EQ(lines, 1) << w.bytes;
            }
        }
        EXPECT_EQ(pairs, c.lastWrite.rfind("***Error", 0) == 0 ? 1u : 0u);
        if (!c.lastWrite.empty()) {
            EXPECT_EQ(writes.back().bytes, c.lastWrite);
        }
    }
    // The long names' routine lines are written whole: 5000 characters, and 25,000, more than
    // the line buffer holds after its first doubling.
    for (const auto& [file, repeats] : {std::pair{"marvolt_long_name", 500}, std::pair{"marvolt_longer_name", 2500}}) {
        SCOPED_TRACE(file);
        int status = -1;
        const std::vector<WRITE> writes = LoggedWrites({"-i", Fixture(file)}, &status);
        std::string name;
        for (int i = 0; i < repeats; ++i) name += "long_name_";
        EXPECT_NE(std::find_if(writes.begin(), writes.end(),
                               [&](const WRITE& w) { return w.bytes == "  Rtn:   401000 " + name + "\n"; }),
                  writes.end());
    }
}

// Output that cannot be written ends the output: after a failed write no later line is
// written, so that what reached the reader is a beginning of the listing without a gap, and the
// system's reason follows on standard error.
TEST(Marvolt, NoLineAfterAFailedWrite) {
    int status = -1;
    const std::vector<WRITE> writes = LoggedWrites({"-i", Fixture("sample")}, &status, {"MARVOLT_WRITE_FAIL=3"});
    EXPECT_EQ(status, 3);
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const WRITE& w) { return w.fd == 1; }), 3);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().fd, 2);
    EXPECT_EQ(writes.back().bytes, "Could not write the listing: Input/output error\n");
}

// How standard output is set up for a run of Marvolt.
enum class OUTPUT { FILE, FULL_DEVICE, CLOSED, BROKEN_PIPE };

// Runs Marvolt with standard output as given (a file that is read back for OUTPUT::FILE), SIGPIPE
// ignored or at its default, and the variables of env added to the environment. The status is
// the exit status, or 128 plus the signal that ended the process.
RunResult RunWithOutput(const std::vector<std::string>& args, OUTPUT output, bool ignoreSigpipe,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {MARVOLT};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessSpec spec{.argv = argv, .env = env};
    if (output != OUTPUT::FILE) spec.out = ProcessStream::INHERIT;
    spec.inChild = [output, ignoreSigpipe] {
        // Onto standard output, closing the descriptor it was opened on.
        auto reopen = [](int opened) {
            ::dup2(opened, 1);
            if (opened != 1) ::close(opened);
        };
        int fds[2] = {-1, -1};
        switch (output) {
            case OUTPUT::FILE: break;
            case OUTPUT::FULL_DEVICE: reopen(::open("/dev/full", O_WRONLY)); break;
            case OUTPUT::CLOSED: ::close(1); break;
            case OUTPUT::BROKEN_PIPE:
                if (::pipe(fds) != 0) ::_exit(126);
                ::close(fds[0]);  // no reader: the first write finds the pipe broken
                reopen(fds[1]);
                break;
        }
        ::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
        const rlimit noCore{0, 0};  // a death by signal leaves no core file
        ::setrlimit(RLIMIT_CORE, &noCore);
    };
    return Ran(RunProcess(spec));
}

// The first n lines of a listing, and the first half of line n + 1 when half is set.
std::string FirstLines(const std::string& listing, size_t n, bool half = false) {
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) end = listing.find('\n', end) + 1;
    if (half) end += (listing.find('\n', end) + 1 - end) / 2;
    return listing.substr(0, end);
}

// An output that cannot be written: Marvolt stops at the first write that fails (no later line,
// nothing more decoded: a repetition further on is not reached), says why on standard error with
// the system's text, and ends with status 3. A closed pipe ends it by SIGPIPE unless SIGPIPE is
// ignored. What was written is a beginning of the listing; a write that was cut short by a full
// file system leaves the part it took.
TEST(Marvolt, OutputThatCannotBeWritten) {
    const std::string sample = Marvolt({"-i", Fixture("sample")}).out;
    ASSERT_GT(std::count(sample.begin(), sample.end(), '\n'), 4);
    const std::string enospc = "Could not write the listing: No space left on device\n";
    struct Case {
        const char* name;
        std::string file;
        OUTPUT output;
        bool ignoreSigpipe;
        std::vector<std::string> env;
        std::string out, err;
        int status;
    };
    const std::vector<Case> cases = {
        {"full device", Fixture("sample"), OUTPUT::FULL_DEVICE, true, {}, "", enospc, 3},
        {"full device, a repetition further on", Fixture("fetch_repeat"), OUTPUT::FULL_DEVICE, true, {}, "", enospc, 3},
        {"full device, the open failure", Fixture("no_such_file"), OUTPUT::FULL_DEVICE, true, {}, "", enospc, 3},
        {"closed output", Fixture("sample"), OUTPUT::CLOSED, true, {}, "",
         "Could not write the listing: Bad file descriptor\n", 3},
        {"broken pipe, SIGPIPE ignored", Fixture("sample"), OUTPUT::BROKEN_PIPE, true, {}, "",
         "Could not write the listing: Broken pipe\n", 3},
        {"broken pipe, SIGPIPE at its default", Fixture("sample"), OUTPUT::BROKEN_PIPE, false, {}, "", "", 128 + SIGPIPE},
        {"full file system", Fixture("sample"), OUTPUT::FILE, true,
         WithWriteLogger({"MARVOLT_WRITE_SHORT=3", "MARVOLT_WRITE_FAIL=4", "MARVOLT_WRITE_ERRNO=" + std::to_string(ENOSPC)}),
         FirstLines(sample, 2, true), enospc, 3},
        {"input error", Fixture("sample"), OUTPUT::FILE, true, WithWriteLogger({"MARVOLT_WRITE_FAIL=5"}),
         FirstLines(sample, 4), "Could not write the listing: Input/output error\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunWithOutput({"-i", c.file}, c.output, c.ignoreSigpipe, c.env);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Copies file to a fresh file of the test's own, which may be changed.
std::string CopyOf(const std::string& file, const std::string& name) {
    const std::string copy = ::testing::TempDir() + name + "_" + std::to_string(::getpid());
    std::ofstream(copy, std::ios::binary) << ReadAll(file);
    return copy;
}

// A file truncated while it is listed: the pages beyond its new end fault (SIGBUS) where they
// are read, in the model, the debug-information reader or the decoder; Marvolt ends with a
// message that names the file and status 4, the output a beginning of the listing in whole
// lines. A SIGBUS on another file's pages, or one sent to the process, keeps its default action.
TEST(Marvolt, FileTruncatedWhileListed) {
    const std::string complete = Marvolt({"-i", Fixture("sample")}).out;
    std::vector<std::string> lines;
    std::istringstream in(complete);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The lines before the first routine's (its source line is looked up next), and those up to
    // the first source line (its routine's instructions are decoded next).
    const size_t beforeRoutine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                     return l.rfind("  Rtn: ", 0) == 0;
                                 }) - lines.begin();
    const size_t throughSource = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                     return l.rfind("File ", 0) == 0;
                                 }) - lines.begin() + 1;
    ASSERT_LT(throughSource, lines.size());
    const std::string other = CopyOf(Fixture("sample"), "marvolt_other");
    struct Case {
        const char* name;
        size_t at;  // the change comes after this many lines; 0: as soon as the file is mapped
        std::vector<std::string> change;
        bool truncated;  // the listed file is truncated: message and status 4
        int status;
    };
    const std::vector<Case> cases = {
        {"truncated while the file is opened", 0, {}, true, 4},
        {"truncated before a source line is looked up", beforeRoutine, {}, true, 4},
        {"truncated before the instructions are decoded", throughSource, {}, true, 4},
        {"another file's pages", beforeRoutine, {"MARVOLT_FAULT_OTHER=" + other}, false, 128 + SIGBUS},
        {"a SIGBUS sent to the process", beforeRoutine, {"MARVOLT_RAISE=" + std::to_string(SIGBUS)}, false, 128 + SIGBUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string listed = CopyOf(Fixture("sample"), "marvolt_listed");
        std::vector<std::string> env = c.change;
        env.push_back("MARVOLT_CHANGE_AT=" + std::to_string(c.at));
        if (c.truncated) env.push_back("MARVOLT_TRUNCATE=" + listed);
        const RunResult r = RunWithOutput({"-i", listed}, OUTPUT::FILE, false, WithWriteLogger(env));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.truncated ? "Could not read " + listed +
                                           ": the file was truncated or could not be read while it was listed\n"
                                     : "");
        // Whole lines, at least those written before the change, and not the whole listing.
        EXPECT_EQ(r.out, FirstLines(complete, std::count(r.out.begin(), r.out.end(), '\n')));
        EXPECT_GE(r.out.size(), FirstLines(complete, c.at).size());
        EXPECT_LT(r.out.size(), complete.size());
        ::unlink(listed.c_str());
    }
    ::unlink(other.c_str());
}

// Standard output may be a non-blocking pipe (its description shared with a program that made it
// so): a write that finds the pipe full, or takes only part of a line, is finished once the
// reader has made room. The pipe holds one page and is read slowly, in small pieces; the long
// name's line does not fit it whole.
TEST(Marvolt, NonBlockingOutputIsWrittenWhole) {
    for (const char* name : {"sample", "marvolt_long_name", "marvolt_longer_name"}) {
        SCOPED_TRACE(name);
        const RunResult expected = Marvolt({"-i", Fixture(name)});
        ASSERT_EQ(expected.status, 0);
        // The pipe is read after 50 ms (it fills), then 512 bytes at a time.
        const ProcessResult r = RunProcess({.argv = {MARVOLT, "-i", Fixture(name)},
                                            .out = ProcessStream::PIPE,
                                            .inChild =
                                                [] {
                                                    ::fcntl(1, F_SETPIPE_SZ, 4096);
                                                    if (::fcntl(1, F_SETFL, O_NONBLOCK) != 0) ::_exit(126);
                                                },
                                            .readDelayUs = 50000,
                                            .readPauseUs = 200,
                                            .readPiece = 512});
        EXPECT_EQ(r.Status(128), 0) << r.err;
        const std::string& out = r.out;
        // Compared whole: the difference would be one long line glued to a piece of another.
        EXPECT_TRUE(out == expected.out) << "through the pipe: " << out.size() << " bytes of "
                                         << expected.out.size() << ", first difference at byte "
                                         << std::mismatch(out.begin(), out.end(), expected.out.begin(),
                                                          expected.out.end()).first - out.begin();
    }
}

// Generated debug information (tests/kit/fixtures/kit_debug_gen.cpp): the listing of a unit
// nested ten thousand deep and of 500 units whose ranges all cover the code, without
// .debug_aranges, gives each routine (one byte at 0x401000 + r) line r + 1 of the one file whose
// lines cover it.
TEST(Marvolt, SourceLinesOfDeepAndWideDebugInformation) {
    struct Case {
        const char* file;
        int routines;
        const char* source;
    };
    for (const Case& c : {Case{"kit_gen_nest_blocks", 4, "/gen/nest.c"}, Case{"kit_gen_wide", 500, "/gen/wide.c"}}) {
        SCOPED_TRACE(c.file);
        const RunResult r = Marvolt({"-i", Fixture(c.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string previous;
        int routines = 0;
        for (std::string l; std::getline(in, l); previous = l) {
            if (previous.rfind("  Rtn: ", 0) != 0) continue;
            ++routines;
            std::ostringstream want;
            want << "File " << c.source << " Line " << std::hex << std::stoull(previous.substr(7), nullptr, 16) - 0x401000 + 1;
            EXPECT_EQ(l, want.str()) << previous;
        }
        EXPECT_EQ(routines, c.routines);
    }
}

}  // namespace

// Files whose alternate debug file (.gnu_debugaltlink) is a named pipe, reached by a subprogram's
// name, by a subprogram's origin, or by a unit's compilation directory read with its line table,
// the pipe named relative to the file or by its absolute path: the listing ends, whole, as it
// does with nothing in the pipe's place. With the alternate file in place, the compilation
// directory it holds spells the source file. A listing that waits fails at the time limit of
// the run.
TEST(Marvolt, AlternateDebugFileThatIsANamedPipe) {
    ASSERT_EQ(::access(Fixture("kit_gen_alt_fifo").c_str(), F_OK), 0) << "the fixture's named pipe is missing";
    struct Case {
        std::string file;
        const char* source;
    };
    std::vector<Case> cases;
    for (const char* route : {"name", "origin", "comp-dir"}) {
        const bool directory = std::string(route) == "comp-dir";
        for (const char* pipe : {"_fifo", "_fifo_absolute"})
            cases.push_back({std::string("kit_gen_alt_") + route + pipe, directory ? "wide.c" : "/gen/wide.c"});
        cases.push_back({std::string("kit_gen_alt_") + route, "/gen/wide.c"});
    }
    cases.push_back({"kit_gen_alt_origin_chained", "/gen/wide.c"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult r = Marvolt({"-i", Fixture(c.file)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string routine = std::string("  Rtn:   401000 w0\nFile ") + c.source + " Line 1\n      401000 ret\n";
        EXPECT_NE(r.out.find("Section:   401000 .text\n" + routine), std::string::npos) << r.out;
        const std::string last = "Section:        0 .shstrtab\n";
        EXPECT_EQ(r.out.size() >= last.size() ? r.out.substr(r.out.size() - last.size()) : r.out, last);
    }
}

// Files laid out against the way libelf reads them (tests/kit/fixtures/kit_debug_gen.cpp): debug
// sections over the section header table or the ELF header, section-name tables compressed (in
// the alternate file) or without their last NUL, thirty headers naming one compressed section.
// The reader passes over the debug information of some, but the listing is whole: every section
// (the image model reads the names itself, also from a table that does not end with a NUL), and
// w0 with its line where the debug information is read (the listed file's, when its alternate
// file is passed over).
TEST(Marvolt, ListingOfFilesWhoseDebugInformationLibelfWouldReadAtLength) {
    struct Case {
        const char* file;
        bool line;
    };
    for (const Case& c : {Case{"kit_gen_header_over_size", false}, Case{"kit_gen_debug_over_ehdr", false},
                          Case{"kit_gen_alt_compressed_names", true}, Case{"kit_gen_unended_names", false},
                          Case{"kit_gen_ended_names", true}, Case{"kit_gen_many_headers_one_section", true}}) {
        SCOPED_TRACE(c.file);
        const RunResult r = Marvolt({"-i", Fixture(c.file)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string routine =
            std::string("  Rtn:   401000 w0\n") + (c.line ? "File /gen/wide.c Line 1\n" : "") + "      401000 ret\n";
        EXPECT_NE(r.out.find("Section:   401000 .text\n" + routine), std::string::npos) << r.out;
        std::istringstream in(r.out);
        size_t sections = 0;
        for (std::string l; std::getline(in, l);) sections += l.rfind("Section: ", 0) == 0;
        EXPECT_EQ(sections, ReadelfSections(Fixture(c.file)).size());
    }
}
