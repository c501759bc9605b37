// The launcher's checks of the application.
#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "duz/engine/program_check.h"

namespace {
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProgramCheck : public testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/engine_check_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

TEST_F(ProgramCheck, AcceptsDynamicProgramsAndRefusesOthers) {
    const std::string dynamic = ReadFile(FIXTURE_DIR "/engine_fork");
    ASSERT_GT(dynamic.size(), sizeof(Elf64_Ehdr));
    auto patched = [&](std::function<void(Elf64_Ehdr&)> patch) {
        std::string bytes = dynamic;
        patch(*reinterpret_cast<Elf64_Ehdr*>(bytes.data()));
        return bytes;
    };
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
    const uint32_t caps[5] = {0x02000000, 1u << 13, 0, 0, 0};
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    if (setxattr(path.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
        GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    EXPECT_EQ(CheckProgram(path), "");
    // A plain fork: a death test that runs the test binary again would set up, and leave
    // behind, a directory of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) exit(3);
            exit(CheckProgram(path).find("has file capabilities") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FindProgram, SearchesPathLikeExecvp) {
    EXPECT_EQ(FindProgram("./x/y"), "./x/y");
    std::string sh = FindProgram("sh");
    ASSERT_GE(sh.size(), 3u);
    EXPECT_EQ(sh.substr(sh.size() - 3), "/sh");
    EXPECT_EQ(FindProgram("no-such-program-of-duz"), "");
    EXPECT_EQ(FindProgram(""), "");
}
}  // namespace
