// Files whose sections would make the model's own loops cost the square of a count: the bound on
// the bytes of section names, property notes and their descriptors shared by many sections, and
// the start fix-up of routines that the routine map does not hold. Their costs are measured by
// `make bench`; here, what the model makes of them, and for the notes the properties it reads.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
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

// The bits of one section's notes, the plain way: every note, every property of its descriptor.
// With read, the addresses of the properties read go there.
UINT32 NoteBitsOfOneSection(const UINT8* base, UINT64 size, std::set<const UINT8*>* read = nullptr) {
    auto word = [&](UINT64 at) {
        uint32_t w;
        std::memcpy(&w, base + at, 4);
        return w;
    };
    UINT32 bits = 0;
    for (UINT64 cursor = 0; cursor < size && size - cursor >= 12;) {
        const UINT64 namesz = word(cursor), descsz = word(cursor + 4);
        const UINT64 desc = cursor + 12 + ((namesz + 3) & ~UINT64(3));
        if (descsz != 0 && descsz % 8 == 0) {
            if (desc >= size || descsz > size - desc) break;
            for (UINT64 p = desc; p + 8 <= desc + descsz;) {
                const UINT64 type = word(p), dataSize = word(p + 4);
                if (read) read->insert(base + p);
                if (dataSize + 8 > descsz) break;
                if (type == 0xc0000002 && p + 12 <= desc + descsz)
                    bits |= word(p + 8) & (GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
                const uintptr_t after = reinterpret_cast<uintptr_t>(base) + p + 8 + dataSize;
                p = ((after + 7) & ~uintptr_t(7)) - reinterpret_cast<uintptr_t>(base);
            }
        }
        cursor = desc + ((descsz + 3) & ~UINT64(3));
    }
    return bits;
}

// Sections over one run of notes, each note in 32 bytes: the first sets nothing, the second
// IBT, the third SHSTK. Whatever order the sections come in and however they share the notes,
// the bits are those that scanning each section on its own would give.
TEST(PropertyNotes, SectionsThatShareNotes) {
    const UINT32 IBT = GNU_PROPERTY_X86_FEATURE_1_IBT, SHSTK = GNU_PROPERTY_X86_FEATURE_1_SHSTK;
    std::vector<uint8_t> notes = GnuPropertyNote(0);
    for (uint8_t byte : GnuPropertyNote(IBT)) notes.push_back(byte);
    for (uint8_t byte : GnuPropertyNote(SHSTK)) notes.push_back(byte);
    // Three notes of name size 0 over one walk of properties, 8 bytes each but the last: the
    // note at 4 (descriptor [16, 80)) walks the properties at 16 and 24, holding the note at 20
    // (descriptor [32, 80)), which walks 32 and 40, holding the note at 36 (descriptor [48, 80));
    // all walk 48 and end at 56, a feature property with 48 bytes of data, which only the
    // longest descriptor holds with the 8 bytes before them.
    const std::vector<uint8_t> joined =
        Bytes32({0, 0, 64, 5, 0, 0, 48, 0, 0, 0, 32, 0, 0, 0, 0xc0000002, 48, IBT, 0, 0, 0});
    struct Case {
        const char* name;
        std::vector<std::pair<UINT64, UINT64>> sections;  // [from, to) in the run
        UINT32 bits;
        const std::vector<uint8_t>& run;
    };
    const std::vector<Case> cases = {
        {"none", {}, 0, notes},
        {"empty", {{0, 0}, {32, 32}}, 0, notes},
        {"shared", {{0, 96}, {0, 96}, {0, 96}}, IBT | SHSTK, notes},
        // the first section cuts the second note's descriptor; the second reads it whole
        {"shorter_first", {{0, 40}, {0, 64}}, IBT, notes},
        {"shorter_last", {{0, 64}, {0, 40}}, IBT, notes},
        // the second section starts at the second note, which the first read as its second note
        {"later_start", {{0, 32}, {32, 96}}, IBT | SHSTK, notes},
        {"later_start_shorter", {{32, 64}, {0, 96}}, IBT | SHSTK, notes},
        // each note in a section of its own: the same offsets in their sections, other notes
        {"separate", {{32, 64}, {64, 96}}, IBT | SHSTK, notes},
        {"nested", {{0, 32}, {0, 64}, {0, 96}}, IBT | SHSTK, notes},
        {"each_cuts_the_second", {{0, 60}, {32, 60}, {64, 96}}, SHSTK, notes},
        // descriptors whose walks join: the last property counts for the longest one only,
        // whichever walks first, and however it joins the others
        {"joined_longest_first", {{4, 80}, {36, 80}}, IBT, joined},
        {"joined_shortest_first", {{36, 80}, {4, 80}}, IBT, joined},
        {"joined_in_turn", {{36, 80}, {20, 80}, {4, 80}}, IBT, joined},
        {"joined_shorter_ones", {{36, 80}, {20, 80}}, 0, joined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> aligned(c.run.size() / 8);  // 8-byte aligned in memory, as in a mapped file
        std::memcpy(aligned.data(), c.run.data(), c.run.size());
        const UINT8* base = reinterpret_cast<const UINT8*>(aligned.data());
        std::vector<ELF_BYTES_VIEW> views;
        UINT32 alone = 0;
        for (const auto& [from, to] : c.sections) {
            views.emplace_back(base + from, to - from);
            const UINT32 plain = NoteBitsOfOneSection(base + from, to - from);
            EXPECT_EQ(ScanNoteProperties(views.back()), plain) << from << " " << to;
            alone |= plain;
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

// Random sections over random runs of property notes, a few of their words changed: the bits
// are those of every section's plain walk, and each property those walks read is read once.
TEST(PropertyNotes, RandomSectionsGiveThePlainWalksBits) {
    std::srand(27);
    auto pick = [](std::initializer_list<uint32_t> from) { return *(from.begin() + std::rand() % from.size()); };
    uint32_t withBits = 0;
    for (int round = 0; round < 100000; ++round) {
        std::vector<uint32_t> words(2 * (4 + std::rand() % 28));
        for (uint32_t& w : words) w = pick({0, 0, 0, 0, 8, 16, 24, 32, 40, 48, 0xc0000002, 1, 2, 3});
        // Feature properties of any data size at 8-byte boundaries.
        for (size_t k = 0; k + 3 < words.size(); k += 2)
            if (std::rand() % 6 == 0) {
                words[k] = 0xc0000002;
                words[k + 1] = 4 * (std::rand() % 16);
                words[k + 2] = pick({1, 2, 3});
            }
        // Notes of name size 0 at random words, whose descriptors end at the run's end or
        // before; a section starts at each and ends at its descriptor's end or after.
        std::vector<std::pair<UINT64, UINT64>> sections;
        for (int n = 1 + std::rand() % 6; n > 0; --n) {
            const size_t at = std::rand() % (words.size() - 3);
            const size_t room = (words.size() - at - 3) / 2;  // descriptor words in pairs
            if (room == 0) continue;
            const size_t desc = 1 + std::rand() % room;
            words[at] = 0;
            words[at + 1] = static_cast<uint32_t>(8 * desc);
            const size_t end = at + 3 + 2 * desc;
            sections.emplace_back(4 * at, 4 * (end + std::rand() % (words.size() - end + 1)));
        }
        const size_t bytes = words.size() * 4;
        std::vector<uint64_t> aligned(bytes / 8);
        std::memcpy(aligned.data(), words.data(), bytes);
        const UINT8* base = reinterpret_cast<const UINT8*>(aligned.data());
        // And a few sections anywhere.
        for (int n = std::rand() % 4; n > 0; --n) {
            const UINT64 from = std::rand() % 3 ? 4 * (std::rand() % (bytes / 4)) : std::rand() % bytes;
            sections.emplace_back(from, std::rand() % 2 ? bytes : from + std::rand() % (bytes - from + 1));
        }
        std::vector<ELF_BYTES_VIEW> views;
        UINT32 plain = 0;
        std::set<const UINT8*> read;
        std::string layout;
        for (const auto& [from, to] : sections) {
            views.emplace_back(base + from, to - from);
            plain |= NoteBitsOfOneSection(base + from, to - from, &read);
            layout += "[" + std::to_string(from) + "," + std::to_string(to) + ")";
        }
        withBits += plain != 0;
        NOTE_SCAN_COUNTS counts;
        ASSERT_EQ(ScanNoteProperties(views, &counts), plain) << "round " << round << " sections " << layout;
        ASSERT_EQ(counts.propertiesRead, read.size()) << "round " << round << " sections " << layout;
    }
    // The runs set bits often enough to tell.
    EXPECT_GT(withBits, 20000u);
}

// The bytes of the image's ".note" sections, and in runBytes the largest one's size and 4 more,
// which bounds the run of properties they cover.
std::vector<ELF_BYTES_VIEW> NoteSections(IMG img, UINT64* runBytes) {
    std::vector<ELF_BYTES_VIEW> views;
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec))
        if (SEC_Name(sec) == ".note") {
            views.push_back(SEC_BytesView(sec));
            *runBytes = std::max(*runBytes, views.back().Size() + 4);
        }
    return views;
}

// ".note" sections that each start at a note of their own of one run (8 bytes after the one
// before) and end at its end, each first note's descriptor covering half the run: every
// property is read once, and once more at most as a descriptor's last, so four times the
// sections read at most a little over four times the properties.
TEST(PropertyNotes, DescriptorsThatShareTheirPropertiesAreReadOnce) {
    auto propertiesRead = [](uint32_t count) -> UINT64 {
        TempElf file("note_starts", SectionLayout("note-starts", count));
        IMG img = LoadImage(file.path());
        EXPECT_TRUE(IMG_Valid(img));
        if (!IMG_Valid(img)) return 0;
        UINT64 runBytes = 0;
        const std::vector<ELF_BYTES_VIEW> views = NoteSections(img, &runBytes);
        EXPECT_EQ(views.size(), count);
        NOTE_SCAN_COUNTS counts;
        const UINT32 bits = ScanNoteProperties(views, &counts);
        const UINT64 read = counts.propertiesRead;
        // Each of the run's 8-byte properties once, and each descriptor's last.
        EXPECT_LE(read, runBytes / 8 + count);
        EXPECT_EQ(bits, GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
        EXPECT_TRUE(IMG_ibt(img));
        EXPECT_TRUE(IMG_shstk(img));
        DropImage(img);
        return read;
    };
    const UINT64 small = propertiesRead(256);
    const UINT64 large = propertiesRead(1024);
    ASSERT_GT(small, 256u);
    EXPECT_LE(large, small * 9 / 2) << small << " properties read for 256 sections";
}

// The walks of notes and properties hold one position each, not one per note or property read,
// and read each property once: two sections whose first notes' descriptors of 8-byte properties
// cover nearly all of one run (the second starting inside the first's), sections that each start
// at a note of their own of one run, sections that all cover one run of notes.
TEST(PropertyNotes, WalksHoldOnePositionEach) {
    const std::pair<const char*, uint32_t> layouts[] = {{"note-long-descriptor", 256}, {"note-starts", 256}, {"shared-notes", 256}};
    for (const auto& [layout, count] : layouts) {
        SCOPED_TRACE(layout);
        TempElf file(layout, SectionLayout(layout, count));
        IMG img = LoadImage(file.path());
        ASSERT_TRUE(IMG_Valid(img));
        UINT64 runBytes = 0;
        const std::vector<ELF_BYTES_VIEW> views = NoteSections(img, &runBytes);
        NOTE_SCAN_COUNTS counts;
        EXPECT_EQ(ScanNoteProperties(views, &counts), GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
        EXPECT_LE(counts.positionsHeld, views.size());
        EXPECT_LE(counts.propertiesRead, runBytes / 8);
        EXPECT_TRUE(IMG_ibt(img));
        EXPECT_TRUE(IMG_shstk(img));
        DropImage(img);
    }
}

// Walks that do not meet are all held at once. Sections over one run of the words D and S in
// turn (D at its 8-byte boundaries), section i (from 0) starting 8 x i + 4 bytes into the run: its
// first note (name size S, descriptor size D) steps past the other sections' starts, so the walks
// of the notes are held at once, one per section. The descriptors start 8 bytes apart, and end
// where the run does or before, each a run of properties of data size S. Of data size 0, the
// walk of each descriptor steps to the next one's start and joins it; of data size 8 x (n - 1),
// for n sections, the walks step 8 x n bytes at a time and never meet, so they too are held at
// once, one per section. Last, one more section over a copy of the run after it, starting at the
// copy's first note: its walks start when the others have ended, and what counts is the most held
// at once.
TEST(PropertyNotes, WalksThatDoNotMeetAreHeldAtOnce) {
    struct Case {
        const char* name;
        uint32_t sections;
        uint32_t nameSize;  // S
        UINT64 notesHeld;  // the walks of the notes
        UINT64 propertiesHeld;
    };
    const Case cases[] = {
        {"one_section", 1, 0, 1, 1},
        {"properties_join", 6, 0, 6, 2},
        {"properties_apart", 6, 8 * 5, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t descSize = 64 * c.sections;  // D
        const UINT64 bytes = 16 + 8 * UINT64(c.sections - 1) + c.nameSize + descSize;
        std::vector<uint64_t> aligned(2 * bytes / 8);  // 8-byte aligned in memory, as in a mapped file
        for (uint64_t& pair : aligned) pair = descSize | uint64_t(c.nameSize) << 32;
        const UINT8* base = reinterpret_cast<const UINT8*>(aligned.data());
        std::vector<ELF_BYTES_VIEW> views;
        std::set<const UINT8*> read;
        for (uint32_t i = 0; i <= c.sections; ++i) {
            const UINT64 from = i < c.sections ? 8 * UINT64(i) + 4 : bytes + 4;
            const UINT64 to = i < c.sections ? bytes : 2 * bytes;
            views.emplace_back(base + from, to - from);
            NoteBitsOfOneSection(base + from, to - from, &read);
        }
        NOTE_SCAN_COUNTS counts;
        EXPECT_EQ(ScanNoteProperties(views, &counts), 0u);
        EXPECT_EQ(counts.propertiesRead, read.size());
        EXPECT_EQ(counts.positionsHeld, std::max(c.notesHeld, c.propertiesHeld));
        EXPECT_EQ(counts.propertiesHeld, c.propertiesHeld);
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
