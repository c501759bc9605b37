// The merge of the symbol list with the subprograms of the debug information, on symbol lists
// built by hand.
#include "image_model/debug_merge.h"
#include "image_model/rtn_discovery.h"
#include "routines_test_util.h"

namespace {

// One subprogram of the debug information as a case gives it: its name, its start before any load
// offset, and its size.
struct Subprogram {
    std::string name;
    UINT64 address;
    UINT64 size;
};

// Keys the subprograms by their start address, the form FixSymbolsFromDebugInfo takes; emplace
// keeps the first of two subprograms that share an address.
std::map<UINT64, SymbolDebugInfo> SubprogramMap(const std::vector<Subprogram>& subprograms) {
    std::map<UINT64, SymbolDebugInfo> map;
    for (const Subprogram& s : subprograms) map.emplace(s.address, SymbolDebugInfo{s.name, s.address, s.size});
    return map;
}

struct MergeCase {
    const char* title;
    std::vector<SymDesc> symbols;
    std::vector<Subprogram> subprograms;
    std::vector<std::string> after;  // SymbolList form
    // Written into the image's load offset before the merge; the map's keys stay unrelocated, and
    // each entry's address is checked against key plus offset afterwards.
    UINT64 loadOffset = 0;
};

// The merge reads the symbol list through IMG_RegsymHead, which requires symbol reading, as
// every image load that reaches the merge has it.
class DebugMerge : public testing::Test {
  protected:
    static void SetUpTestSuite() { DUZ_InitSymbols(); }
};

}  // namespace

// Each case builds a fresh image and a fresh map, so no symbol or subprogram of one case reaches
// the next.
TEST_F(DebugMerge, Cases) {
    const MergeCase cases[] = {
        {"a label inside a subprogram is folded into the subprogram's symbol",
         {{"f", 0x1000, 8}, {"f_label", 0x1010, 4}}, {{"f", 0x1000, 0x40}}, {"f 1000 40 [f_label]"}},
        {"another name at the subprogram's start: no range",
         {{"g", 0x1000, 8}, {"f_label", 0x1010, 4}}, {{"f", 0x1000, 0x40}}, {"g 1000 8", "f_label 1010 4"}},
        {"no symbol at the start: a new symbol for the subprogram, appended at the end",
         {{"a", 0x800, 4}, {"h_part", 0x1008, 4}, {"z", 0x2000, 4}}, {{"h", 0x1000, 0x20}},
         {"a 800 4", "z 2000 4", "h 1000 20 [h_part]"}},
        {"another name first at the start is passed over",
         {{"x", 0x1000, 2}, {"f", 0x1000, 8}, {"f_label", 0x1010}}, {{"f", 0x1000, 0x40}},
         {"x 1000 2", "f 1000 40 [f_label]"}},
        {"another name last at the start moves the walk on: the label stays",
         {{"f", 0x1000, 8}, {"x", 0x1000, 2}, {"f_label", 0x1010}}, {{"f", 0x1000, 0x40}},
         {"f 1000 40", "x 1000 2", "f_label 1010 0"}},
        {"a subprogram of size 0 takes no symbol",
         {{"f", 0x1000, 8}, {"f_label", 0x1010}}, {{"f", 0x1000, 0}}, {"f 1000 8", "f_label 1010 0"}},
        {"symbols below the first and above the last subprogram stay",
         {{"below", 0x800, 4}, {"f", 0x1000}, {"g", 0x2000}, {"above", 0x3000, 4}},
         {{"f", 0x1000, 0x10}, {"g", 0x2000, 0x10}}, {"below 800 4", "f 1000 10", "g 2000 10", "above 3000 4"}},
        {"a symbol at the subprogram's end is outside it",
         {{"f", 0x1000}, {"next", 0x1040}}, {{"f", 0x1000, 0x40}}, {"f 1000 40", "next 1040 0"}},
        {"the names are compared exactly",
         {{"_ZN2ns1fEv", 0x1000}, {"l", 0x1004}}, {{"f", 0x1000, 0x40}}, {"_ZN2ns1fEv 1000 0", "l 1004 0"}},
        {"two subprograms side by side, each with its labels",
         {{"f", 0x1000}, {"f1", 0x1004}, {"f2", 0x1008}, {"g", 0x1010}, {"g1", 0x1014}},
         {{"f", 0x1000, 0x10}, {"g", 0x1010, 0x10}}, {"f 1000 10 [f1 f2]", "g 1010 10 [g1]"}},
        {"several new symbols follow the list in ascending order",
         {{"a1", 0x1004}, {"b1", 0x2004}}, {{"a", 0x1000, 0x10}, {"b", 0x2000, 0x10}},
         {"a 1000 10 [a1]", "b 2000 10 [b1]"}},
        {"the subprogram's size is cut to 32 bits",
         {{"f", 0x1000}}, {{"f", 0x1000, 0x100000010ull}}, {"f 1000 10"}},
        {"with a load offset the subprograms are compared after adding it",
         {{"f", 0x1000, 8}, {"f_label", 0x1010}, {"h_part", 0x2008}}, {{"f", 0x1000, 0x40}, {"h", 0x2000, 0x20}},
         {"f 1000 40 [f_label]", "h 2000 20 [h_part]"}, 0x7f0000000000ull},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.title);
        HandImage image({}, c.symbols);
        // IMG_load_offset is assignable. The last case sets 0x7f0000000000, yet its expected list
        // matches the offset-free form, so only the map entries show the relocation.
        IMG_load_offset(image.img()) = c.loadOffset;
        std::map<UINT64, SymbolDebugInfo> subprograms = SubprogramMap(c.subprograms);
        // The merge changes both the image's symbol list and the map passed to it.
        FixSymbolsFromDebugInfo(image.img(), subprograms);
        EXPECT_EQ(SymbolList(image.img()), c.after);
        // After the merge each entry's address is its key plus the load offset: key 0x1000 with
        // offset 0x7f0000000000 must read 0x7f0000001000, and with offset 0 the address equals the
        // key.
        for (const auto& [key, info] : subprograms) EXPECT_EQ(info.address, key + c.loadOffset);
    }
}

// h_part at 0x1008 lies inside h (0x1000 up to 0x1020), but no symbol starts at 0x1000, so the
// merge makes a symbol for h and folds h_part into it.
TEST_F(DebugMerge, NewSymbolRecord) {
    HandImage image({}, {{"h_part", 0x1008}});
    auto subprograms = SubprogramMap({{"h", 0x1000, 0x20}});
    FixSymbolsFromDebugInfo(image.img(), subprograms);
    // With h_part moved into it, the new symbol is the only one left in the regular list and so is
    // its head.
    SYM h = IMG_regsym_head(image.img());
    ASSERT_EQ(SYM_Name(h), "h");
    EXPECT_EQ(SYM_type(h), VAL_TYPE_RTN);
    EXPECT_TRUE(SYM_Dynamic(h));
    EXPECT_TRUE(SYM_global(h));
    EXPECT_FALSE(SYM_original(h));
    EXPECT_EQ(SYM_Index(h), 0u);
    EXPECT_EQ(SYM_ifunc_type(h), SYM_IFUNC_TYPE_NONE);
    // The folded symbol is reached through the new symbol's contained list; once moved it no
    // longer belongs to the image.
    SYM part = SYM_contained_head(h);
    ASSERT_TRUE(SYM_valid(part));
    EXPECT_EQ(SYM_img(part), IMG_Invalid());
}

// What discovery makes of the merged list: one routine per subprogram; a subprogram symbol that
// the merge appended is treated by its address.
TEST_F(DebugMerge, RoutinesAfterTheMerge) {
    // routines uses the RoutineList form.
    struct Case {
        const char* title;
        std::vector<SecDesc> sections;
        std::vector<SymDesc> symbols;
        std::vector<Subprogram> subprograms;
        std::vector<std::string> routines;
    };
    // In the first case g's subprogram is 0x40 bytes, yet its routine runs to the end of .text at
    // 0x1100, a range of 0xc0. In the last case h is appended after g at 0x2000, so discovery
    // meets it out of order below the range of .text2 and passes over it, leaving .text as one
    // artificial routine.
    const Case cases[] = {
        {"labels make no routines of their own", {{".text", 0x1000, 0x100}},
         {{"f", 0x1000}, {"f_label", 0x1010}, {"g", 0x1040}, {"g_label", 0x1050}},
         {{"f", 0x1000, 0x40}, {"g", 0x1040, 0x40}}, {"f 1000 40", "g 1040 c0"}},
        {"a new symbol in the last range makes its routine", {{".text", 0x1000, 0x100}},
         {{"f", 0x1000}, {"h_part", 0x1048}}, {{"f", 0x1000, 0x40}, {"h", 0x1040, 0x40}},
         {"f 1000 40", "h 1040 c0"}},
        {"a new symbol below the last range makes none", {{".text", 0x1000, 0x1000}, {".text2", 0x2000, 0x100}},
         {{"h_part", 0x1008}, {"g", 0x2000}}, {{"h", 0x1000, 0x20}},
         {".text 1000 1000 A", "g 2000 100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        HandImage image(c.sections, c.symbols);
        auto subprograms = SubprogramMap(c.subprograms);
        FixSymbolsFromDebugInfo(image.img(), subprograms);
        // Discovery runs after the merge, on the list the merge left.
        MakeRtns(image.img());
        EXPECT_EQ(RoutineList(image.img()), c.routines);
    }
}

// With a message sink installed the merge, discovery and the map trace what they do.
TEST_F(DebugMerge, TracesGoToTheSinkWhenOneIsInstalled) {
    // Static so that the captureless lambda can reach it; cleared because a static outlives a
    // single run of the test.
    static std::vector<std::string> seen;
    seen.clear();
    DUZ_SetMessageSink([](const std::string& category, const std::string& text) { seen.push_back(category + ":" + text); });
    {
        // 300000 bytes of code exceed the 200000-byte limit, so discovery cuts a piece and traces
        // it.
        HandImage image({{".text", 0x1000, 300000}}, {{"f", 0x1000}, {"f_label", 0x1010}, {"h_part", 0x2008}});
        // Names the image "hand", the name the subprogram-count trace reports.
        IMG_InitOriginalImg(image.img(), "hand", nullptr, 0);
        IMG_init(image.img()) = 0x1004;
        auto subprograms = SubprogramMap({{"f", 0x1000, 0x40}, {"h", 0x2000, 0x20}});
        FixSymbolsFromDebugInfo(image.img(), subprograms);
        MakeRtns(image.img());
        // The lookup by name produces the last two expected traces.
        RTN_FindByName(image.img(), "h");
    }
    // Removed before the checks so that no later test writes into seen.
    DUZ_SetMessageSink(nullptr);
    // rfind from position 0 matches only at the start, so each expectation is a prefix of some
    // "category:text" line.
    auto has = [](const std::string& prefix) {
        for (const std::string& line : seen) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    // Counts the two entries of the map handed to the merge.
    EXPECT_TRUE(has("IMAGE:2 subprograms read for hand"));
    EXPECT_TRUE(has("IMAGE:symbol f_label moved into f"));
    EXPECT_TRUE(has("IMAGE:FindCodeRanges: range 0x1000"));
    EXPECT_TRUE(has("FETCH_RTN_INS:FinalizeRtn: new piece of "));
    EXPECT_TRUE(has("FETCH_RTN_INS:AddRtnsToMap: "));
    EXPECT_TRUE(has("IMAGE:RTN_FindByName: h"));
    EXPECT_TRUE(has("IMAGE:IMG_FindRtnByName: found h yes"));
}
