// The debug-information entry points on images opened through IMG_Open.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/messages.h"
#include "image_model/img.h"
#include "support/run_process.h"

namespace {
std::string Fixture(const std::string& name) { return std::string(KIT_FIXTURE_DIR) + "/" + name; }

std::string Addr2Line(const std::string& path, ADDRINT address) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
    const std::vector<std::string> lines = OutputLines(RunProcess({.argv = {KIT_ADDR2LINE, "-e", path, hex}}));
    return lines.empty() ? "" : lines.front();
}

size_t OpenFileDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::string Location(ADDRINT address) {
    INT32 line = -7;
    std::string file;
    DUZ_GetSourceLocation(address, nullptr, &line, &file);
    if (file.empty()) {
        EXPECT_EQ(line, -7);
        return "";
    }
    return file + ":" + std::to_string(line);
}

TEST(SourceLocation, OpenImageRegionsAndLifetime) {
    const std::string path = Fixture("kit_dbg_cxx_O2");
    const size_t descriptors = OpenFileDescriptors();
    {
        // Subprograms of the image's file, the same as read by path.
        DEBUG_INFO_FILE byPath(path);
        std::map<UINT64, SymbolDebugInfo> expected;
        ASSERT_TRUE(byPath.Subprograms(expected));
        IMG img = IMG_Open(path);
        ASSERT_TRUE(IMG_Valid(img));
        // Symbol reading is off: no source location.
        ADDRINT start = expected.begin()->first;
        EXPECT_EQ(Location(start), "");
        IMG_Close(img);
    }
    DUZ_InitSymbols();
    IMG img = IMG_Open(path);
    ASSERT_TRUE(IMG_Valid(img));
    std::map<UINT64, SymbolDebugInfo> subs;
    ASSERT_TRUE(GetSubprogramsInfo(img, subs));
    for (const auto& [address, info] : subs) EXPECT_EQ(Location(address), Addr2Line(path, address)) << info.name;
    // Read again after the cache was dropped.
    FreeDebugInfo(img);
    ADDRINT main = 0;
    for (const auto& [address, info] : subs)
        if (info.name == "main") main = address;
    ASSERT_NE(main, 0u);
    EXPECT_EQ(Location(main), Addr2Line(path, main));
    // Outside every region of the image, and the regions' own bounds.
    EXPECT_EQ(Location(0), "");
    EXPECT_EQ(Location(~ADDRINT(0)), "");
    ASSERT_GT(IMG_NumRegions(img), 0u);
    EXPECT_EQ(Location(IMG_RegionHighAddress(img, IMG_NumRegions(img) - 1) + 1), "");
    IMG_Close(img);
    // No open image.
    EXPECT_EQ(Location(main), "");

    // Relocatable object: no subprograms; a stripped file: neither subprograms nor lines.
    img = IMG_Open(Fixture("kit_dbg_object.o"));
    ASSERT_TRUE(IMG_Valid(img));
    subs = {{1, {"stale", 1, 1}}};
    EXPECT_FALSE(GetSubprogramsInfo(img, subs));
    EXPECT_TRUE(subs.empty());
    IMG_Close(img);
    img = IMG_Open(Fixture("kit_dbg_stripped"));
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_FALSE(GetSubprogramsInfo(img, subs));
    EXPECT_EQ(Location(main), "");
    IMG_Close(img);
    // Closing the images gave back every file the reader had opened.
    EXPECT_EQ(OpenFileDescriptors(), descriptors);
}

std::vector<std::string> passedOver;
void Collect(const std::string& category, const std::string& text) {
    if (category == "WARNING" && text.find(" : Debug information passed over since ") != std::string::npos)
        passedOver.push_back(text);
}

TEST(SourceLocation, DebugInformationPassedOverGivesNoLineWhicheverPathReadsItFirst) {
    // A file whose units all share one abbreviation table: libdw would read the table again for
    // each unit. The subprograms' path (IMG_Open) and the source-line path alone (as with
    // -ignore_debug_info, here after the reader's data is dropped) both pass over it.
    DUZ_InitSymbols();
    DUZ_SetMessageSink(Collect);
    passedOver.clear();
    IMG img = IMG_Open(Fixture("kit_gen_shared_abbrev"));
    ASSERT_TRUE(IMG_Valid(img));
    EXPECT_EQ(passedOver.size(), 1u);
    EXPECT_EQ(Location(0x401000), "");
    FreeDebugInfo(img);
    passedOver.clear();
    EXPECT_EQ(Location(0x401000), "");
    EXPECT_EQ(passedOver.size(), 1u);
    IMG_Close(img);
    DUZ_SetMessageSink(nullptr);
}
}  // namespace
