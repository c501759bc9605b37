// The debug-information reader on generated files (tests/kit/fixtures/kit_debug_gen.cpp): entries
// nested thousands deep, many units whose ranges overlap without a readable .debug_aranges,
// overlapping units whose line tables cover parts of their ranges, and crafted layouts whose
// reading would cost libdw far more than their size.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "duz/debug_info.h"
#include "duz/messages.h"
#include "kit/debug_read_util.h"

namespace {
using namespace debug_read;

struct Generated {
    const char* file;
    std::map<std::string, UINT64> routines;  // every subprogram found: name -> offset in the code
    const char* source;                      // routine at offset o: line o + 1 of this file
};

// prefix0, prefix1... at consecutive offsets from first.
std::map<std::string, UINT64> Numbered(const char* prefix, UINT64 count, UINT64 first) {
    std::map<std::string, UINT64> names;
    for (UINT64 i = 0; i < count; ++i) names[prefix + std::to_string(i)] = first + i;
    return names;
}

// The subprograms of a nested file: those around the chain, and the chain's own.
std::map<std::string, UINT64> Nested(std::map<std::string, UINT64> chain = {}) {
    chain.insert({{"first", 0}, {"after", 2}, {"inner", 3}});
    return chain;
}

TEST(DebugInfoGenerated, DeepAndWideFilesGiveEverySubprogramAndItsLine) {
    // Nested: the entry after a chain is found where the chain's lists end; "hidden" lies in an
    // enumeration type, where no subprogram is looked for. Wide: only one unit of the 500 has
    // the lines of the code, whatever the order of the units; a .debug_aranges that cannot be
    // read changes nothing. Units that all name one range list still give every line.
    const Generated cases[] = {
        {"kit_gen_nest_blocks", Nested(), "/gen/nest.c"},
        {"kit_gen_nest_shallow", Nested(), "/gen/nest.c"},
        {"kit_gen_nest_subprograms", Nested(Numbered("nest", 2000, 4)), "/gen/nest.c"},
        {"kit_gen_wide", Numbered("w", 500, 0), "/gen/wide.c"},
        {"kit_gen_wide_bad_aranges", Numbered("w", 500, 0), "/gen/wide.c"},
        {"kit_gen_shared_ranges", Numbered("w", 500, 0), "/gen/wide.c"},
        // DWARF 5 lists named by index; as many attributes without bytes as the reader allows.
        {"kit_gen_own_lists", Numbered("w", 300, 0), "wide.c"},
        {"kit_gen_many_flags_32", Numbered("w", 1, 0), "/gen/wide.c"},
        // Type units of ordinary signatures.
        {"kit_gen_ordinary_types", Numbered("w", 1, 0), "/gen/wide.c"},
    };
    for (const Generated& c : cases) {
        SCOPED_TRACE(c.file);
        DEBUG_INFO_FILE dbg(Fixture(c.file));
        std::map<UINT64, SymbolDebugInfo> subs;
        ASSERT_TRUE(dbg.Subprograms(subs));
        std::map<std::string, UINT64> found;
        for (const auto& [address, info] : subs) {
            EXPECT_EQ(info.size, 1u) << info.name;
            found[info.name] = address - kText;
        }
        EXPECT_EQ(found, c.routines);
        for (const auto& [name, offset] : c.routines)
            EXPECT_EQ(Location(dbg, kText + offset), c.source + (":" + std::to_string(offset + 1))) << name;
    }
}

TEST(DebugInfoGenerated, OverlappingUnitsTheNearestStartWithALineWins) {
    // Units (offsets from the start of the code) and where their line tables have lines:
    //   A [0x00,0x100) a.c on all of it         B [0x40,0xc0) b.c on [0x40,0x80)
    //   C [0x60,0x70) no line table             D [0xa0,0xb0) d.c on [0x00,0x10), [0xa8,0xb0)
    //   E [0xc0,0xd0) and [0x20,0x30) e.c on [0x20,0x28), [0xc0,0xd0)
    struct Case {
        UINT64 offset;
        const char* file;  // nullptr: no line
        int base;
    };
    const Case cases[] = {
        {0x00, "a.c", 1000},  // D has lines here, but its range does not hold the address
        {0x0c, "a.c", 1000},  {0x1c, "a.c", 1000},
        {0x20, "e.c", 5000},  // E's second range starts nearer than A
        {0x24, "e.c", 5000},
        {0x28, "a.c", 1000},  // in E's range, not in its lines
        {0x2c, "a.c", 1000},  {0x30, "a.c", 1000}, {0x3c, "a.c", 1000},
        {0x40, "b.c", 2000},  {0x5c, "b.c", 2000},
        {0x60, "b.c", 2000},  // C starts nearer, without lines
        {0x6c, "b.c", 2000},  {0x70, "b.c", 2000}, {0x7c, "b.c", 2000},
        {0x80, "a.c", 1000},  // in B's range, not in its lines
        {0xa0, "a.c", 1000},  {0xa4, "a.c", 1000},
        {0xa8, "d.c", 4000},  {0xac, "d.c", 4000},
        {0xb0, "a.c", 1000},  {0xbc, "a.c", 1000},
        {0xc0, "e.c", 5000},  {0xcc, "e.c", 5000},
        {0xd0, "a.c", 1000},  {0xfc, "a.c", 1000},
        {0x100, nullptr, 0},  // past every unit
    };
    DEBUG_INFO_FILE dbg(Fixture("kit_gen_overlap"));
    ASSERT_TRUE(dbg.Valid());
    for (const Case& c : cases) {
        const std::string want = c.file ? "/gen/" + std::string(c.file) + ":" + std::to_string(c.base + c.offset) : "";
        EXPECT_EQ(Location(dbg, kText + c.offset), want) << std::hex << c.offset;
    }
    EXPECT_EQ(Location(dbg, kText - 1), "");
    EXPECT_EQ(Location(dbg, 0), "");
    EXPECT_EQ(Location(dbg, ~UINT64(0)), "");
}
TEST(DebugInfoGenerated, ArangesUnitWithoutTheRowAndRangeEndsBeforeTheLines) {
    // .debug_aranges names P for [0x00,0x20), whose lines end at 0x10: Q's lines are found
    // there. R's lines reach past its range [0x40,0x50): the address after the range has none.
    struct Case {
        UINT64 offset;
        const char* where;  // "" for no line
    };
    const Case cases[] = {
        {0x00, "/gen/p.c:100"}, {0x0c, "/gen/p.c:112"}, {0x10, "/gen/q.c:216"}, {0x14, "/gen/q.c:220"},
        {0x1c, "/gen/q.c:228"}, {0x20, ""},             {0x40, "/gen/r.c:364"}, {0x4c, "/gen/r.c:376"},
        {0x50, ""},             {0x54, ""},
    };
    DEBUG_INFO_FILE dbg(Fixture("kit_gen_aranges_lines"));
    ASSERT_TRUE(dbg.Valid());
    for (const Case& c : cases) EXPECT_EQ(Location(dbg, kText + c.offset), c.where) << std::hex << c.offset;
}


TEST(DebugInfoGenerated, CostlyLayoutsArePassedOver) {
    // Files whose reading would cost libdw far more than their size: the reader passes over
    // their debug information (no subprograms, no lines), or over the range-list entries that
    // one list has read and others lead to again, and says so to the message sink.
    struct Case {
        const char* file;
        const char* message;  // the end of the warning's text, after the path; "": the cut;
                              // nullptr: the type units' entries passed over
        int times;            // how often it is said
        bool valid;
        std::map<std::string, UINT64> subprograms;  // what Subprograms gives, name -> offset
        const char* line;                           // of the code's first byte; "" for none
    };
    const std::string passed = " : Debug information passed over since ";
    const std::string cut = " : Range lists that lead to entries another list has read are cut there.\n";
    const std::string typeUnits = " : Entries that name an entry of a type unit as their origin are passed over.\n";
    // 300 signatures: libdw's table grows to 397 slots at the 179th, where they all share the
    // first slot and the step; taking the 178 before anew costs 178 x 179 / 2 slots.
    const char* collide =
        "the signatures of its type units collide in libdw's table: the first 179 take more than 3888 steps (at "
        "most 16 a type unit, and 1024 more).\n";
    const Case cases[] = {
        {"kit_gen_shared_abbrev",
         "its units would read their abbreviation tables 11400 entries (65200 bytes) in all, more than 6043 "
         "bytes of units and tables allow.\n",
         1, false, {}, ""},
        {"kit_gen_many_flags", "an abbreviation of its units has 33 attributes (at most 64), or 33 that take no "
                               "bytes (at most 32).\n",
         1, false, {}, ""},
        {"kit_gen_nested_lines", "the line programs of its units overlap (the program at 0x37 starts inside the one at 0x0).\n",
         1, false, {}, ""},
        // libdw refuses the line program at its end: each unit still has its subprogram.
        {"kit_gen_shared_bad_lines", "", 0, true, Numbered("w", 50, 0), ""},
        // The first list reads the run of base addresses; the others start inside it.
        {"kit_gen_base_run_units", "", 1, true, {}, "wide.c:1"},
        {"kit_gen_base_run_units_dwarf4", "", 1, true, {}, "/gen/wide.c:1"},
        {"kit_gen_base_run_subprograms", "", 1, true, {{"", 0}}, "wide.c:1"},
        // The same with each list starting one entry before the previous one's.
        {"kit_gen_base_run_units_descending", "", 1, true, {}, "wide.c:1"},
        {"kit_gen_base_run_units_dwarf4_descending", "", 1, true, {}, "/gen/wide.c:1"},
        {"kit_gen_base_run_subprograms_descending", "", 1, true, {{"", 0}}, "wide.c:1"},
        // Subprograms named by entries of type units that share one abbreviation table.
        {"kit_gen_type_unit_origins", nullptr, 1, true, {}, "/gen/wide.c:1"},
        // Type units whose signatures share libdw's first slot and step.
        {"kit_gen_colliding_types", collide, 1, false, {}, ""},
        {"kit_gen_colliding_types_dwarf5", collide, 1, false, {}, ""},
        // Subprograms whose origin is a signature that no unit has, which libdw would look up
        // through the slots of every type unit: taken as a type unit's entry.
        {"kit_gen_dangling_signature", nullptr, 1, true, {{"first", 0}}, "/gen/wide.c:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Fixture(c.file);
        const std::string said = !c.message ? typeUnits : *c.message ? passed + c.message : cut;
        ExpectRead(path, c.valid, c.subprograms, c.line, std::vector<std::string>(c.times, "WARNING: " + path + said));
    }
}

TEST(DebugInfoGenerated, CostlyNamesAndCompressedSectionsArePassedOverBeyondTheirBound) {
    // Line tables whose names libdw would write out at the cost of a long directory times many
    // entries, and compressed sections that would inflate a thousandfold: read at a small size,
    // passed over at a larger one. What is read gives "w0" and its line in the file it names.
    // The long directory may be the compilation directory of the first of two units that share
    // the table (the second's is short), or a string of the alternate file. Eight compressed
    // sections each inflate to 38 times the file at the larger size (all together 306 times); a
    // compressed .debug_line counts as the others.
    const std::string dir = "/" + std::string(249, 'd');  // the long name at a count of 50
    struct Case {
        const char* file;
        std::string cause;  // the warning's cause, before the file's size; empty: read
        std::string line;   // of "w0"
    };
    const std::string names = "the names of its line tables would cost more than 32 times its ";
    auto inflated = [](uint64_t bytes) {
        return "its compressed debug sections would inflate to " + std::to_string(bytes) + " bytes, more than 64 times its ";
    };
    const Case cases[] = {
        {"kit_gen_long_include_dir_50", "", dir + "/x:1"},
        {"kit_gen_long_comp_dir_50", "", dir + "/x:1"},
        {"kit_gen_shared_comp_dir_50", "", dir + "/x:1"},
        {"kit_gen_alt_long_comp_dir_50", "", dir + "/x:1"},
        {"kit_gen_defined_files_50", "", dir + "/x:1"},
        {"kit_gen_line_str_names_50", "", dir + "/x.c:1"},
        {"kit_gen_compressed_zeros_16", "", "/gen/wide.c:1"},
        {"kit_gen_gnu_compressed_zeros_16", "", "/gen/wide.c:1"},
        {"kit_gen_compressed_line_16", "", "/gen/wide.c:1"},
        {"kit_gen_compressed_sections_4", "", "/gen/wide.c:1"},
        {"kit_gen_long_include_dir_400", names, ""},
        {"kit_gen_long_comp_dir_400", names, ""},
        {"kit_gen_shared_comp_dir_400", names, ""},
        {"kit_gen_alt_long_comp_dir_400", names, ""},
        {"kit_gen_defined_files_400", names, ""},
        {"kit_gen_line_str_names_400", names, ""},
        {"kit_gen_compressed_zeros_1024", inflated(1048576), ""},
        {"kit_gen_gnu_compressed_zeros_1024", inflated(1048576), ""},
        {"kit_gen_compressed_line_1024", inflated(1048576), ""},
        {"kit_gen_compressed_sections_320", inflated(8 * 320 * 1024), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Fixture(c.file);
        const bool read = c.cause.empty();
        std::vector<std::string> said;
        if (!read)
            said.push_back(PassedOver(path, c.cause + std::to_string(std::filesystem::file_size(path)) + " bytes"));
        ExpectRead(path, read, read ? Numbered("w", 1, 0) : std::map<std::string, UINT64>{}, c.line, said);
    }
}
TEST(DebugInfoGenerated, SectionsEndingTheFileAreReadWithinTheirBytes) {
    // The last bytes of each file, at a page boundary, end the section named: libdw would read
    // past them (a string without its NUL, a string at the end of .debug_str, a cut
    // .debug_types header, a .debug_str_offsets shorter than its length), so the reader passes over the debug information; with the NUL the
    // file is read. A string at the end of .debug_str is reached through .debug_str_offsets: by
    // a unit (the entry of the lower of two units' bases), or by a line table's directory named
    // by index, which libdw reads from the start of the section (index 0: the table's length;
    // 1: its version word; with 8-byte offsets the 8 bytes at 8), whatever the unit's base, its
    // own or the default one. Where those words lie within .debug_str, the line table names the
    // string they reach ("xyz").
    struct Case {
        const char* file;
        const char* cause;  // the warning's cause; nullptr: read
        const char* line;   // of "w0"
    };
    const char* offsetEnd = "an offset in its .debug_str_offsets is the end of its .debug_str";
    const Case cases[] = {
        {"kit_gen_end_str_nul", nullptr, "/gen/wide.c:1"},
        {"kit_gen_end_line_str_nul", nullptr, "/gen/wide.c:1"},
        {"kit_gen_end_str", "its .debug_str does not end with a NUL", ""},
        {"kit_gen_end_line_str", "its .debug_line_str does not end with a NUL", ""},
        {"kit_gen_end_strx", offsetEnd, ""},
        {"kit_gen_end_strx_two_bases", offsetEnd, ""},
        {"kit_gen_end_line_strx_0", offsetEnd, ""},
        {"kit_gen_end_line_strx_1", offsetEnd, ""},
        {"kit_gen_end_line_strx_0_base", offsetEnd, ""},
        {"kit_gen_end_line_strx_1_base", offsetEnd, ""},
        {"kit_gen_end_line_strx_64", offsetEnd, ""},
        {"kit_gen_end_line_strx_read", nullptr, "/gen/xyz/wide.c:1"},
        {"kit_gen_end_line_strx_64_read", nullptr, "/gen/xyz/wide.c:1"},
        {"kit_gen_end_types", "a unit header in its .debug_types runs past the section's end", ""},
        {"kit_gen_end_short_str_offsets", "its .debug_str_offsets of 2 bytes is shorter than a table's length", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Fixture(c.file);
        std::vector<std::string> said;
        if (c.cause) said.push_back(PassedOver(path, c.cause));
        ExpectRead(path, !c.cause, c.cause ? std::map<std::string, UINT64>{} : Numbered("w", 1, 0), c.line, said);
    }
}

TEST(DebugInfoGenerated, LineTableIndexIsCheckedByItsOwnOffsetSize) {
    // A 64-bit unit whose string offsets start at 0, and its 32-bit line table naming its
    // directory by index 1: libdw reads the table's offset from the start of .debug_str_offsets
    // by the table's 4-byte step (the version word, 5), not by the unit's 8-byte one. Where 5 is
    // the end of .debug_str, which ends the file, the reader passes over the debug information;
    // where it is within, the table names the string there ("xyz").
    const std::string path = Fixture("kit_gen_end_wide_unit_line_strx");
    ExpectRead(path, false, {}, "", {PassedOver(path, "an offset in its .debug_str_offsets is the end of its .debug_str")});
    ExpectRead(Fixture("kit_gen_end_wide_unit_line_strx_read"), true, Numbered("w", 1, 0), "/gen/xyz/wide.c:1", {});
}
}  // namespace
