// Files whose sections would make the model's own loops cost the square of a count: the bound on
// the bytes of section names, property notes shared by many sections, and the start fix-up of
// routines that the routine map does not hold. Their costs are measured by `make bench`; here,
// what the model makes of them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elf/elf_layouts.h"
#include "elf/elf_test_util.h"
#include "image_model/elf_reader.h"
#include "image_model/rtn_map.h"

namespace {

constexpr uint64_t kShName = 0;

// The section names of a file add up to the bound exactly, or to one byte more: the first is
// read, the second refused. Of 41 sections, the first n point at one long name, the next at a
// suffix of it that makes up the rest, the others at the empty name after it.
TEST(SectionNames, TheirBytesAreBounded) {
    constexpr uint64_t kLong = 1 << 20;
    constexpr uint32_t kSections = 41;
    // The table: "", the long name, an empty name for each other section, ".shstrtab".
    constexpr uint64_t kTableSize = 1 + (kLong + 1) + (kSections - 1) + 10;
    const uint64_t limit = 4 * kTableSize + (16 << 20);
    // Names counted besides the long ones and the suffix: the null entry's, the empty ones, the table's.
    const uint64_t fixed = 1 + 10;
    const uint32_t longNames = static_cast<uint32_t>((limit - fixed - kSections) / (kLong + 1));
    ASSERT_LT(longNames, kSections);
    for (const uint64_t over : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(over);
        const uint64_t suffix = limit + over - fixed - longNames * (kLong + 1) - (kSections - longNames - 1) - 1;
        ASSERT_LE(suffix, kLong);
        ElfBuilder e;
        e.type = ET_REL;
        e.Add({.name = std::string(kLong, 'n')});
        while (e.sections.size() < kSections) e.Add({});
        ElfBuilder::Layout l;
        std::vector<uint8_t> b = e.Build(&l);
        for (uint32_t i = 1; i <= kSections; ++i) {
            const uint64_t name = i <= longNames ? 1 : i == longNames + 1 ? 1 + kLong - suffix : 1 + kLong;
            Put32(b, l.ShdrField(i, kShName, false), static_cast<uint32_t>(name));
        }
        TempElf file("names_bound", b);
        if (over == 0) {
            IMG img = LoadImage(file.path());
            ASSERT_TRUE(IMG_Valid(img));
            SEC sec = IMG_sec_head(img);
            for (uint32_t i = 0; i < longNames + 1; ++i) sec = SEC_next(sec);
            EXPECT_EQ(SEC_Name(sec).size(), suffix);
            EXPECT_EQ(SEC_Name(SEC_next(IMG_sec_head(img))), std::string(kLong, 'n'));
            DropImage(img);
        } else {
            SinkRecorder sink;
            EXPECT_FALSE(IMG_Valid(LoadImage(file.path())));
            EXPECT_TRUE(sink.Has("WARNING", file.path() + " : Not loaded since its section names take more than " +
                                                std::to_string(limit) + " bytes.\n"));
        }
    }
}

// Sections over one run of notes, each note in 32 bytes: the first sets nothing, the second
// IBT, the third SHSTK. Whatever order the sections come in and however they share the notes,
// the bits are those that scanning each section on its own would give.
TEST(PropertyNotes, SectionsThatShareNotes) {
    const UINT32 IBT = GNU_PROPERTY_X86_FEATURE_1_IBT, SHSTK = GNU_PROPERTY_X86_FEATURE_1_SHSTK;
    std::vector<uint8_t> run = GnuPropertyNote(0);
    for (uint8_t byte : GnuPropertyNote(IBT)) run.push_back(byte);
    for (uint8_t byte : GnuPropertyNote(SHSTK)) run.push_back(byte);
    std::vector<uint64_t> aligned(run.size() / 8);  // 8-byte aligned in memory, as in a mapped file
    std::memcpy(aligned.data(), run.data(), run.size());
    const UINT8* base = reinterpret_cast<const UINT8*>(aligned.data());
    struct Case {
        const char* name;
        std::vector<std::pair<UINT64, UINT64>> sections;  // [from, to) in the run
        UINT32 bits;
    };
    const std::vector<Case> cases = {
        {"none", {}, 0},
        {"empty", {{0, 0}, {32, 32}}, 0},
        {"shared", {{0, 96}, {0, 96}, {0, 96}}, IBT | SHSTK},
        // the first section cuts the second note's descriptor; the second reads it whole
        {"shorter_first", {{0, 40}, {0, 64}}, IBT},
        {"shorter_last", {{0, 64}, {0, 40}}, IBT},
        // the second section starts at the second note, which the first read as its second note
        {"later_start", {{0, 32}, {32, 96}}, IBT | SHSTK},
        {"later_start_shorter", {{32, 64}, {0, 96}}, IBT | SHSTK},
        // each note in a section of its own: the same offsets in their sections, other notes
        {"separate", {{32, 64}, {64, 96}}, IBT | SHSTK},
        {"nested", {{0, 32}, {0, 64}, {0, 96}}, IBT | SHSTK},
        {"each_cuts_the_second", {{0, 60}, {32, 60}, {64, 96}}, SHSTK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ELF_BYTES_VIEW> views;
        UINT32 alone = 0;
        for (const auto& [from, to] : c.sections) {
            views.emplace_back(base + from, to - from);
            alone |= ScanNoteProperties(views.back());
        }
        EXPECT_EQ(alone, c.bits);
        EXPECT_EQ(ScanNoteProperties(views), c.bits);
    }
}

// In files: many ".note" sections over one run, whose last note sets both bits.
TEST(PropertyNotes, ManySectionsOverOneRun) {
    for (const char* layout : {"shared-notes", "nested-notes"}) {
        SCOPED_TRACE(layout);
        TempElf file(layout, SectionLayout(layout, 64));
        IMG img = LoadImage(file.path());
        ASSERT_TRUE(IMG_Valid(img));
        EXPECT_TRUE(IMG_ibt(img));
        EXPECT_TRUE(IMG_shstk(img));
        DropImage(img);
    }
}

// Code sections in pairs 16 bytes apart: the routine of the second of a pair overlaps the
// first's, so the routine map does not hold it, and the first's last instruction runs 5 bytes
// into it. Listed in order, every such routine moves 5 bytes on while the map keeps the first
// routine under its key; every entry of the map stays keyed by its routine's start and range.
// Symbol reading is switched on as in the tools, in a child process, so that the other tests
// keep it off.
TEST(StartFixupDeathTest, RoutinesTheMapDoesNotHold) {
    constexpr uint32_t kPairs = 8;
    TempElf file("fixup_walk", SectionLayout("fixup-walk", 2 * kPairs));
    auto check = [&] {
        DUZ_InitSymbols();
        std::string faults;
        auto expect = [&](bool holds, const std::string& what, ADDRINT start) {
            if (!holds) faults += what + " at " + std::to_string(start) + "\n";
        };
        IMG img = IMG_Open(file.path());
        if (!IMG_Valid(img)) faults += "not opened\n";
        uint32_t moved = 0;
        for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
            for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
                const ADDRINT start = RTN_Address(rtn);
                const RTN holder = RTN_FindByAddress(start);
                RTN_Open(rtn);
                RTN_InsHead(rtn);
                RTN_Close(rtn);
                if (holder != rtn && SEC_Name(sec) == ".t") {
                    expect(RTN_Valid(holder) && RTN_Name(holder) == "f", "held by another routine than f", start);
                    expect(RTN_Address(rtn) == start + 5, "not moved by 5", start);
                    expect(RTN_FindByAddress(start) == holder, "the holder lost its key", start);
                    expect(RTN_Valid(holder) && RTN_Address(holder) == start - 16 && RTN_Range(holder) == 32,
                           "the holder changed", start);
                    ++moved;
                }
                for (const auto& [key, r] : rtn_map)
                    expect(key._start == RTN_Address(r) && key._end == RTN_Address(r) + RTN_Range(r),
                           "a key that is not its routine's start and range", key._start);
            }
        }
        if (moved != kPairs) faults += std::to_string(moved) + " routines moved\n";
        if (IMG_Valid(img)) IMG_Close(img);
        std::fputs(faults.c_str(), stderr);
        std::exit(faults.empty() ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
