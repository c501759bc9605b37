// The launcher's checks of the application.
#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "duz/engine/program_check.h"
#include "support/run_process.h"

namespace {
// The whole file as raw bytes; a file that cannot be opened gives an empty string, which the size
// assertion below turns into a failure.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a new directory under /tmp for the files it writes, removed with everything in it
// after the test.
class ProgramCheck : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable and afterwards
        // holds the created directory's name.
        char dir[] = "/tmp/engine_check_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { ASSERT_EQ(RunProcess({.argv = {"rm", "-rf", dir_}}).exitCode, 0); }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the returned path is checked.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

TEST_F(ProgramCheck, AcceptsDynamicProgramsAndRefusesOthers) {
    const std::string dynamic = ReadFile(FIXTURE_DIR "/engine_fork");
    ASSERT_GT(dynamic.size(), sizeof(Elf64_Ehdr));
    // Copies the fixture and edits its ELF header in place; the size assertion above makes the
    // header fit in the copy.
    auto patched = [&](std::function<void(Elf64_Ehdr&)> patch) {
        std::string bytes = dynamic;
        patch(*reinterpret_cast<Elf64_Ehdr*>(bytes.data()));
        return bytes;
    };
    // The rows cover each refusal: the loop script names itself as interpreter, a 20-byte file
    // ends inside the ELF header, and an e_phoff of 2^64 - 9 puts the program headers past any
    // file's end.
    struct Case {
        const char* name;
        std::string path;
        std::string error;  // a part of the refusal, "" for none
    } cases[] = {
        {"dynamic program", FIXTURE_DIR "/engine_fork", ""},
        {"script of a dynamic interpreter", Write("sh_script", "#! /bin/sh\necho\n"), ""},
        {"static program", FIXTURE_DIR "/engine_static", "is statically linked"},
        {"script of a static program", Write("static_script", "#!" FIXTURE_DIR "/engine_static -x\n"),
         "is statically linked"},
        {"script naming no interpreter", Write("empty_script", "#!   \n"), "names no interpreter"},
        {"script of itself", Write("loop", "#!" + dir_ + "/loop\n"), "too many levels"},
        {"text", Write("text", "hello\n"), "neither an ELF program nor a script"},
        {"empty file", Write("empty", ""), "neither an ELF program nor a script"},
        {"missing", dir_ + "/missing", "cannot use"},
        {"directory", dir_, "not a regular file"},
        {"header only", Write("short", dynamic.substr(0, sizeof(Elf64_Ehdr))), "no readable program headers"},
        {"truncated header", Write("tiny", dynamic.substr(0, 20)), "not an x86-64 program"},
        {"program headers past the end", Write("phoff", patched([](Elf64_Ehdr& h) { h.e_phoff = ~0ull - 8; })),
         "no readable program headers"},
        {"too many program headers", Write("phnum", patched([](Elf64_Ehdr& h) { h.e_phnum = 0xffff; })),
         "no readable program headers"},
        {"other machine", Write("arm", patched([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; })), "not an x86-64 program"},
        {"32-bit class", Write("class", patched([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })),
         "not an x86-64 program"},
        {"relocatable object", Write("rel", patched([](Elf64_Ehdr& h) { h.e_type = ET_REL; })), "not an executable program"},
    };
    // SCOPED_TRACE names the row in any failure; an empty error means the file was accepted,
    // otherwise the expected text need only appear somewhere in the refusal, which is printed when
    // it does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = CheckProgram(c.path);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(ProgramCheck, RefusesFileCapabilitiesToAnyoneButRoot) {
    // A copy of a dynamic program that grants cap_net_raw (revision 2, permitted only).
    if (geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root";
    const std::string path = Write("capable", ReadFile(FIXTURE_DIR "/engine_fork"));
    // Five 32-bit words: the revision word, then the permitted and inheritable words of
    // capabilities 0 to 31 and of 32 to 63; bit 13 of the first permitted word is the one granted.
    const uint32_t caps[5] = {0x02000000, 1u << 13, 0, 0, 0};
    // mkdtemp makes the directory 0700; both modes are opened so that user 65534 can still reach
    // the file after the drop below.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    if (setxattr(path.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
        GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    EXPECT_EQ(CheckProgram(path), "");
    // A plain fork: a death test that runs the test binary again would set up, and leave
    // behind, a directory of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The group is changed before the user, since once the user is unprivileged setgid would be
    // refused; a failed drop exits 3, which the expected 0 reports.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) exit(3);
            exit(CheckProgram(path).find("has file capabilities") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ProgramCheck, MissingInterpreterIsAMissingFile) {
    // A shell reports a "#!" interpreter that does not exist as a command not found (127), any
    // other refusal as a command that cannot run (126).
    struct Case {
        const char* name;
        std::string path;
        std::string error;
        // Whether the refusal is for an interpreter that does not exist: true also when it is an
        // interpreter's interpreter, false when a path component is a regular file.
        bool missing;
    } cases[] = {
        {"missing interpreter", Write("no_interp", "#!" + dir_ + "/no_such_interpreter -x\n"),
         "cannot use the interpreter '" + dir_ + "/no_such_interpreter' of '" + dir_ + "/no_interp'", true},
        {"missing interpreter of an interpreter", Write("outer", "#!" + dir_ + "/no_interp\n"),
         "cannot use the interpreter '" + dir_ + "/no_such_interpreter'", true},
        {"interpreter under a file", Write("under_file", "#!" FIXTURE_DIR "/engine_fork/x\n"), "Not a directory", false},
        {"static interpreter", Write("static_script", "#!" FIXTURE_DIR "/engine_static\n"), "is statically linked",
         false},
        {"dynamic interpreter", Write("sh_script", "#!/bin/sh\n"), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set to the opposite of the expected value, so the row passes only if CheckProgram writes
        // the flag itself.
        bool missing = !c.missing;
        std::string error = CheckProgram(c.path, &missing);
        EXPECT_EQ(missing, c.missing);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(ProgramCheck, ExecuteOnlyProgramsAreLeftToExecve) {
    // Files their user may execute but not read (mode 0111): the system runs such a program or
    // script, and the check cannot read whether it is statically linked: it lets execve decide.
    // A refusal that needs no reading still holds: set-user-ID to another user (root's file
    // run by nobody). Root reads any file, so the checks then run as nobody.
    const std::string dynamic = Write("dynamic", ReadFile(FIXTURE_DIR "/engine_fork"));
    const std::string script = Write("script", "#!/bin/sh\necho\n");
    // A readable script whose interpreter is the execute-only program, expected to be accepted
    // too.
    const std::string ofUnreadable = Write("of_unreadable", "#!" + dynamic + "\n");
    const std::string setUserId = Write("setuid", ReadFile(FIXTURE_DIR "/engine_fork"));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const std::string& path : {dynamic, script}) ASSERT_EQ(chmod(path.c_str(), 0111), 0);
    ASSERT_EQ(chmod(ofUnreadable.c_str(), 0755), 0);
    ASSERT_EQ(chmod(setUserId.c_str(), 04111), 0);
    const bool root = geteuid() == 0;
    // One letter per file: '-' accepted, 'S' refused as set-user-ID, '?' refused otherwise.
    auto check = [&] {
        std::string seen;
        for (const std::string& path : {dynamic, script, ofUnreadable, setUserId}) {
            const std::string error = CheckProgram(path);
            seen += error.empty() ? '-' : error.find("set-user-ID") != std::string::npos ? 'S' : '?';
        }
        return seen;
    };
    // As root, the set-user-ID file is root's and the checks run as nobody, so it is refused with
    // 'S'; run by anyone else, it belongs to the caller and is accepted.
    const std::string expected = root ? "---S" : "----";
    if (!root) {
        EXPECT_EQ(check(), expected);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child prints what it saw, so a mismatch shows in the output as well as in the exit code;
    // the stderr matcher requires the expected letters.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) exit(3);
            const std::string seen = check();
            std::fprintf(stderr, "seen %s\n", seen.c_str());
            exit(seen == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "seen " + expected);
}

TEST(FindProgram, SearchesPathLikeExecvp) {
    // A name with a slash comes back unchanged, whether or not it exists; a bare name is searched
    // along PATH, and an unknown or empty name gives an empty string.
    EXPECT_EQ(FindProgram("./x/y"), "./x/y");
    std::string sh = FindProgram("sh");
    ASSERT_GE(sh.size(), 3u);
    EXPECT_EQ(sh.substr(sh.size() - 3), "/sh");
    EXPECT_EQ(FindProgram("no-such-program-of-duz"), "");
    EXPECT_EQ(FindProgram(""), "");
}
}  // namespace
