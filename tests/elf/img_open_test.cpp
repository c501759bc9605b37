// Opening and closing images: the one-image rule, misuse, unmapping, reuse of records.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/auxv.h>
#include <string>
#include <vector>

#include "duz/client.h"
#include "elf/elf_test_util.h"
#include "image_model/options.h"
#include "image_model/rtn_map.h"

namespace {

// Each misuse ends the process with the kit's fatal status and names the operation and the rule.
TEST(ImgOpenDeathTest, MisuseIsFatal) {
    const std::string fixture = Fixture("elf_gen/ok_small_exec");
    struct Case {
        const char* name;
        std::function<void()> misuse;
        const char* message;  // regular expression over standard error
    };
    const std::vector<Case> cases = {
        {"second_open", [&] { IMG_Open(fixture), IMG_Open(fixture); },
         "IMG_Open: Must use IMG_Close on previous img before opening a new img"},
        {"open_after_start", [&] { DUZ_CLIENT_STATE::Instance().SetProgramStarted(), IMG_Open(fixture); },
         "IMG_Open: Cannot open an IMG after the program execution started"},
        {"close_after_start",
         [&] {
             IMG img = IMG_Open(fixture);
             DUZ_CLIENT_STATE::Instance().SetProgramStarted();
             IMG_Close(img);
         },
         "IMG_Close: Cannot close an IMG after the program has started to execute"},
        {"close_invalid", [&] { IMG_Close(IMG_Invalid()); }, "IMG_Close: Calling IMG_Close on img that is not open"},
        {"close_twice",
         [&] {
             IMG img = IMG_Open(fixture);
             IMG_Close(img);
             IMG_Close(img);
         },
         "IMG_Close: Calling IMG_Close on img that is not open"},
        {"close_other",
         [&] {
             IMG img = IMG_Open(fixture);
             IMG_Close(IMG(img.index() + 1));
         },
         "IMG_Close: Calling IMG_Close on img that is not open"},
        {"close_with_open_routine",
         [&] {
             IMG img = IMG_Open(fixture);
             OpenRtn = RTN(1);
             IMG_Close(img);
         },
         "IMG_Close: No RTN can be open when closing an img"},
        {"destroy_routine_with_instructions",
         [&] {
             RTN rtn = RTN_Alloc();
             RTN_bbl_head(rtn) = BBL(1);
             RTN_Destroy(rtn);
         },
         "RTN_Destroy: Trying to destroy a non empty RTN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), c.message);
    }
}

TEST(ImgOpen, FailedOpenLeavesNoImageOpen) {
    EXPECT_FALSE(IMG_Valid(IMG_Open(::testing::TempDir() + "no_such_image")));
    EXPECT_FALSE(IMG_Valid(GetOpenImg()));
    IMG img = IMG_Open(Fixture("elf_gen/ok_small_exec"));
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_EQ(GetOpenImg(), img);
    IMG_Close(img);
    EXPECT_FALSE(IMG_Valid(GetOpenImg()));
}

// Closing unmaps the file and drops every section's reference into it; opening again rebuilds
// the image in the records the first one gave back.
TEST(ImgOpen, CloseUnmapsAndReopenReusesRecords) {
    const std::string path = Fixture("elf_dynamic");
    IMG img = IMG_Open(path);
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_TRUE(IsMapped(path));
    const UINT32 sections = IMG_NumSec(img);
    const SEC first = IMG_SecHead(img);
    const uint32_t secUsed = SecArrayBase.Used();

    IMG_UnmapImage(img);
    EXPECT_FALSE(IsMapped(path));
    EXPECT_EQ(IMG_start_address(img), nullptr);
    EXPECT_EQ(IMG_size_mapped(img), 0u);
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        EXPECT_EQ(SEC_data_i(sec), nullptr);
        EXPECT_EQ(SEC_shdr(sec), nullptr);
    }
    IMG_Close(img);  // unmaps nothing more
    EXPECT_EQ(SecArrayBase.Used(), secUsed - sections);

    IMG again = IMG_Open(path);
    ASSERT_TRUE(IMG_Valid(again));
    EXPECT_EQ(again, img);
    EXPECT_EQ(IMG_NumSec(again), sections);
    // Freed section handles come back most recently freed first: the last one freed was the
    // image's last section, so the new first section reuses the old last one's handle, and the
    // set of handles is the same.
    std::vector<INT32> handles;
    for (SEC sec = IMG_SecHead(again); SEC_Valid(sec); sec = SEC_Next(sec)) handles.push_back(sec.index());
    EXPECT_NE(std::find(handles.begin(), handles.end(), first.index()), handles.end());
    EXPECT_EQ(SecArrayBase.Used(), secUsed);
    IMG_Close(again);
}

// Closing gives back every record the image took (sections, routines, symbols, also those the
// debug-information merge moved into others) and its routines' entries in the routine map, also
// after its routines' instructions were fetched and released. Symbol reading is switched on as in
// the tools, in a child process, so that the other tests keep it off.
TEST(ImgOpenDeathTest, CloseGivesBackEveryRecord) {
    auto check = [] {
        DUZ_InitSymbols();
        std::string faults;
        for (const char* fixture : {"elf_dynamic", "elf_static", "elf_shared.so", "elf_object.o", "sample"}) {
            if (!FixtureExists(fixture)) continue;
            const uint32_t used[] = {ImgArrayBase.Used(), SecArrayBase.Used(), RtnArrayBase.Used(),
                                     SymArrayBase.Used(), static_cast<uint32_t>(rtn_map.size())};
            IMG img = IMG_Open(Fixture(fixture));
            if (!IMG_Valid(img)) faults += std::string(fixture) + ": not opened\n";
            for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec))
                for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
                    RTN_Open(rtn);
                    RTN_InsHead(rtn);
                    RTN_Close(rtn);
                }
            IMG_Close(img);
            const uint32_t after[] = {ImgArrayBase.Used(), SecArrayBase.Used(), RtnArrayBase.Used(),
                                      SymArrayBase.Used(), static_cast<uint32_t>(rtn_map.size())};
            const char* kinds[] = {"images", "sections", "routines", "symbols", "routine map entries"};
            for (int k = 0; k < 5; ++k)
                if (used[k] != after[k])
                    faults += std::string(fixture) + ": " + kinds[k] + " " + std::to_string(used[k]) + " -> " +
                              std::to_string(after[k]) + "\n";
        }
        std::fputs(faults.c_str(), stderr);
        std::exit(faults.empty() ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(ImgOpen, LineDataFlag) {
    struct Case {
        const char* fixture;
        bool lines;
    };
    for (const Case& c : std::vector<Case>{{"elf_object.o", true}, {"elf_dynamic", true}, {"elf_nodebug.o", false}}) {
        SCOPED_TRACE(c.fixture);
        IMG img = IMG_Open(Fixture(c.fixture));
        ASSERT_TRUE(IMG_Valid(img));
        EXPECT_EQ(IMG_has_lines_data(img), c.lines);
        IMG_Close(img);
    }
}

// ImgLoad copies its flags into the record before the file is read.
TEST(ImgOpen, LoadFlagsReachTheRecord) {
    IMG img = LoadImage(Fixture("elf_gen/ok_small_exec"), 0x1000,
                        IMG_LOAD_MAIN_EXECUTABLE | IMG_LOAD_DECODE_FROM_FILE | IMG_LOAD_INTERPRETER);
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_TRUE(IMG_main_executable(img));
    EXPECT_TRUE(IMG_decode_from_file(img));
    EXPECT_TRUE(IMG_interpreter(img));
    EXPECT_FALSE(IMG_runtime_loaded(img));
    EXPECT_EQ(IMG_load_offset(img), 0x1000u);
    DropImage(img);

    bool outFlag = false;
    img = ImgLoad(Fixture("elf_gen/ok_small_exec"), nullptr, 0, IMG_LOAD_RUNTIME, &outFlag, nullptr);
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_TRUE(IMG_runtime_loaded(img));
    EXPECT_TRUE(outFlag);
    DropImage(img);

    // The path to read may differ from the image's name.
    img = ImgLoad("renamed", Fixture("elf_gen/ok_small_exec").c_str(), 0, 0, nullptr, nullptr);
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_EQ(IMG_Name(img), "renamed");
    DropImage(img);
}

// "[vdso]": with a memory address the bytes are the kernel's, read in place and never unmapped;
// without one the name is an ordinary name and the file at the path is read.
TEST(ImgOpen, VdsoImages) {
    const unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0) GTEST_SKIP() << "no vdso in this process";
    IMG img = ImgLoad("[vdso]", nullptr, 0, 0, nullptr, reinterpret_cast<void*>(vdso));
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_TRUE(IMG_vdso(img));
    EXPECT_EQ(IMG_start_address(img), reinterpret_cast<void*>(vdso));
    EXPECT_GT(IMG_NumSec(img), 1u);
    DropImage(img);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(vdso)[1], 'E');  // still mapped

    img = ImgLoad("[vdso]", Fixture("elf_gen/ok_small_exec").c_str(), 0, 0, nullptr, nullptr);
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_FALSE(IMG_vdso(img));
    DropImage(img);
}

}  // namespace
