// Routine discovery over hand-built images: code ranges, gaps, splits, aliases, short names,
// symbols out of address order and the "_init" rule.
#include "image_model/options.h"
#include "image_model/rtn_discovery.h"
#include "routines_test_util.h"

namespace {

// One discovery case: the image's sections and symbols, and the routines expected, in the order
// the sections list them.
struct DiscoveryCase {
    const char* title;
    std::vector<SecDesc> sections;
    std::vector<SymDesc> symbols;
    std::vector<std::string> routines;  // RoutineList form
    // Value given to KnobShortName for the case; only the short-name cases set it.
    bool shortName = false;
};

// Every routine of the image is found by its first and last address, and the routines of one
// section follow one another without overlap.
void ExpectMapConsistent(IMG img) {
    // Walks every section's routine list, so the routines of all sections are checked.
    for (SEC sec = IMG_SecHead(img); SEC_valid(sec); sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
            EXPECT_EQ(RTN_FindByAddress(RTN_Address(rtn)), rtn) << RTN_Name(rtn);
            // The last byte, address plus range minus 1: for "f 1000 10" that is 0x100f, which
            // must still map to f and not to the next routine.
            EXPECT_EQ(RTN_FindByAddress(RTN_Address(rtn) + RTN_Range(rtn) - 1), rtn) << RTN_Name(rtn);
            RTN next = RTN_Next(rtn);
            if (RTN_valid(next)) {
                // Equality is allowed: adjacent routines touch without overlapping.
                EXPECT_LE(RTN_Address(rtn) + RTN_Range(rtn), RTN_Address(next));
            }
        }
    }
}

}  // namespace

// Sizes are decimal, expected ranges hex: 200000 is 0x30d40, so 450000 bytes give two full pieces
// and 50000 (0xc350) left, at 0x10000, 0x40d40 and 0x71a80. With g at 0x10000 + 250000 = 0x4d090,
// f's 250000 bytes become 0x30d40 plus a 0xc350 piece, and g keeps the remaining 200000.
TEST(RoutineDiscovery, Cases) {
    // In the out-of-order case h at 0x1040 lies below the current routine at 0x1080 and is passed
    // over, the dynamic x at 0x1080 names that routine, and y at 0x10c0 starts a new one. Near the
    // top, f at ~0 - 0x7f gets range 0x7f, stopping one byte short of the last address, and the
    // 0x80 bytes below f take the name of .data.
    const DiscoveryCase cases[] = {
        {"code section without symbols: one artificial routine",
         {{".text", 0x1000, 0x100}}, {}, {".text 1000 100 A"}},
        {"450000 bytes without symbols: three pieces",
         {{".text", 0x10000, 450000}}, {},
         {".text 10000 30d40 A", ".text 40d40 30d40 A", ".text 71a80 c350 A"}},
        {"a routine of exactly 200000 bytes is not split",
         {{".text", 0x10000, 200000}}, {{"f", 0x10000}}, {"f 10000 30d40"}},
        {"200001 bytes: a piece of 1 byte named after the section",
         {{".text", 0x10000, 200001}}, {{"f", 0x10000}}, {"f 10000 30d40", ".text 40d40 1 A"}},
        {"a split inside the range, before the next symbol",
         {{".text", 0x10000, 450000}}, {{"f", 0x10000}, {"g", 0x10000 + 250000}},
         {"f 10000 30d40", ".text 40d40 c350 A", "g 4d090 30d40"}},
        {"gap before the first symbol",
         {{".text", 0x1000, 0x100}}, {{"f", 0x1010, 4}}, {".text 1000 10 A", "f 1010 f0"}},
        {"each routine reaches the next one, the last the range's end, whatever the sizes",
         {{".text", 0x1000, 0x100}}, {{"f", 0x1000, 0x200}, {"g", 0x1020, 1}},
         {"f 1000 20", "g 1020 e0"}},
        {"symbols below, between and above the code ranges make no routine",
         {{".a", 0x1000, 0x10}, {".b", 0x2000, 0x10}},
         {{"below", 0x800}, {"f", 0x1000}, {"between", 0x1800}, {"g", 0x2004}, {"above", 0x3000}},
         {"f 1000 10", ".b 2000 4 A", "g 2004 c"}},
        {"regular then dynamic at one address: the dynamic one names the routine",
         {{".text", 0x1000, 0x100}}, {{"reg", 0x1000}, {"dyn", 0x1000, 0, true}}, {"dyn 1000 100"}},
        {"dynamic then regular: the first stays",
         {{".text", 0x1000, 0x100}}, {{"dyn", 0x1000, 0, true}, {"reg", 0x1000}}, {"dyn 1000 100"}},
        {"two regular symbols: the first stays",
         {{".text", 0x1000, 0x100}}, {{"long_name", 0x1000}, {"ab", 0x1000}}, {"long_name 1000 100"}},
        {"two dynamic symbols: the first stays",
         {{".text", 0x1000, 0x100}}, {{"long_name", 0x1000, 0, true}, {"ab", 0x1000, 0, true}},
         {"long_name 1000 100"}},
        {"short names: a versioned name beats the same base name",
         {{".text", 0x1000, 0x100}}, {{"foo", 0x1000}, {"foo@@V1", 0x1000}}, {"foo@@V1 1000 100"}, true},
        {"short names: a versioned routine name stays against the bare name",
         {{".text", 0x1000, 0x100}}, {{"foo@V1", 0x1000}, {"foo", 0x1000}}, {"foo@V1 1000 100"}, true},
        {"short names: a versioned routine name stays against another version",
         {{".text", 0x1000, 0x100}}, {{"foo@V1", 0x1000}, {"foo@@V2", 0x1000}}, {"foo@V1 1000 100"}, true},
        {"short names: a shorter base name wins, whatever follows its '@'",
         {{".text", 0x1000, 0x100}}, {{"longer", 0x1000}, {"ab@VERSION_99", 0x1000}}, {"ab@VERSION_99 1000 100"},
         true},
        {"short names: a longer base name loses",
         {{".text", 0x1000, 0x100}}, {{"ab", 0x1000}, {"abc", 0x1000}}, {"ab 1000 100"}, true},
        {"short names: the dynamic symbol still wins over a regular one",
         {{".text", 0x1000, 0x100}}, {{"a", 0x1000}, {"longer_dyn", 0x1000, 0, true}}, {"longer_dyn 1000 100"},
         true},
        {"empty code sections, data sections and a second code section at one start get no routines",
         {{".text", 0x1000, 0x100}, {".empty", 0x2000, 0}, {".data", 0x3000, 0x100, false}, {".dup", 0x1000, 0x40}},
         {{"f", 0x1000}, {"d", 0x3000}}, {"f 1000 100"}},
        {"a relocatable object: every section at 0, only the first code section counts",
         {{"", 0, 0, false, false}, {".text", 0, 0x30}, {".text.hot", 0, 0x20}}, {{"f", 0}, {"g", 0x10}},
         {"f 0 10", "g 10 20"}},
        {"a code section that runs past the top of the address space ends there",
         {{".data", ~ADDRINT(0) - 0xff, 0xff, false}, {".top", ~ADDRINT(0) - 0xff, 0x200}},
         {{"f", ~ADDRINT(0) - 0x7f}}, {".data ffffffffffffff00 80 A", "f ffffffffffffff80 7f"}},
        {"a code section alone that reaches the top keeps its routines, the last cut there",
         {{".top", ~ADDRINT(0) - 0xff, 0x100}}, {{"f", ~ADDRINT(0) - 0xff}, {"g", ~ADDRINT(0) - 0xf}},
         {"f ffffffffffffff00 f0", "g fffffffffffffff0 f"}},
        {"a code section alone that wraps past the top is cut there",
         {{".top", ~ADDRINT(0) - 0xff, 0x200}}, {}, {".top ffffffffffffff00 ff A"}},
        {"a code range in no mapped section makes no routine",
         {{".text", 0x1000, 0x100, true, false}}, {{"f", 0x1000}}, {}},
        {"symbols out of order: below the current routine passed over, at it an alias, above it a routine",
         {{".text", 0x1000, 0x100}},
         {{"f", 0x1000}, {"g", 0x1080}, {"h", 0x1040}, {"x", 0x1080, 0, true}, {"y", 0x10c0}},
         {"f 1000 80", "x 1080 40", "y 10c0 40"}},
        {"a symbol out of order below a later range makes no routine",
         {{".a", 0x1000, 0x100}, {".b", 0x2000, 0x100}}, {{"f", 0x1000}, {"g", 0x2000}, {"h", 0x1040}},
         {"f 1000 100", "g 2000 100"}},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Set for every case, so the value of one case never carries into the next; ASSERT stops
        // the test if the knob rejects the string.
        ASSERT_TRUE(KnobShortName.SetFromString(c.shortName ? "1" : "0"));
        HandImage image(c.sections, c.symbols);
        // No merge here: the routines come from the symbols and sections alone.
        MakeRtns(image.img());
        EXPECT_EQ(RoutineList(image.img()), c.routines);
        // Checked after discovery, since it looks the routines up by address.
        ExpectMapConsistent(image.img());
    }
    // Restores the knob's default for the tests that follow.
    KnobShortName.Reset();
}

// f gets its 0x40 bytes; g runs from 0x10040 to the section's end, 449936 bytes, which is above
// the limit, so an artificial piece follows g.
TEST(RoutineDiscovery, RoutinesCarryTheirSymbolsAndPiecesDoNot) {
    HandImage image({{".text", 0x10000, 450000}}, {});
    // Symbol adds one symbol and returns its handle, so the routines' symbols can be compared by
    // identity.
    SYM f = image.Symbol({"f", 0x10000, 0x40});
    SYM g = image.Symbol({"g", 0x10000 + 0x40});
    MakeRtns(image.img());
    // RTN_FindByAddress takes no image, only the address.
    RTN rf = RTN_FindByAddress(0x10000);
    RTN rg = RTN_FindByAddress(0x10040);
    ASSERT_TRUE(RTN_Valid(rf) && RTN_Valid(rg));
    EXPECT_EQ(RTN_Sym(rf), f);
    EXPECT_EQ(RTN_Sym(rg), g);
    EXPECT_FALSE(RTN_IsArtificial(rg));
    EXPECT_EQ(RTN_Size(rf), 0x40u);          // the symbol's size
    EXPECT_EQ(RTN_Size(rg), RTN_Range(rg));  // symbol of size 0: the range
    RTN piece = RTN_Next(rg);
    ASSERT_TRUE(RTN_Valid(piece));
    EXPECT_EQ(RTN_Sym(piece), SYM_Invalid());
    EXPECT_TRUE(RTN_IsArtificial(piece));
    // The piece stays in g's section.
    EXPECT_EQ(RTN_Sec(piece), RTN_Sec(rg));
}

// FinalizeRtn is called directly on a routine already appended to its section; pieces of 200000
// bytes named after the section follow it, and the last routine is returned. 600000 bytes make
// exactly three full pieces with nothing left, so there is no fourth.
TEST(RoutineDiscovery, FinalizeRtnSplits) {
    struct Case {
        UINT64 size;
        std::vector<std::string> routines;
    };
    const Case cases[] = {
        {1, {"f 10000 1"}},
        {200000, {"f 10000 30d40"}},
        {200001, {"f 10000 30d40", ".text 40d40 1 A"}},
        {450000, {"f 10000 30d40", ".text 40d40 30d40 A", ".text 71a80 c350 A"}},
        {600000, {"f 10000 30d40", ".text 40d40 30d40 A", ".text 71a80 30d40 A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // 600000 bytes, so the largest size of the cases still fits in the section.
        HandImage image({{".text", 0x10000, 600000}}, {});
        SEC sec = IMG_SecHead(image.img());
        RTN rtn = RTN_Alloc();
        RTN_SetVaddr(rtn, 0x10000);
        RTN_SetName(rtn, "f");
        RTN_Append(rtn, sec);
        // The returned routine must be the section's tail: the last piece when split, the routine
        // itself for sizes 1 and 200000.
        RTN last = FinalizeRtn(rtn, c.size);
        EXPECT_EQ(RoutineList(image.img()), c.routines);
        EXPECT_EQ(last, SEC_RtnTail(sec));
    }
}

// The symbol's name is taken when its base, the part before '@', is shorter than the routine's, or
// when the bases are equal and only the symbol is versioned. For foobar against foo@@V1 the bases
// are 6 and 3 long, so it takes; for "@a" against b the routine's base is empty, so it does not.
TEST(RoutineDiscovery, UseShortName) {
    struct Case {
        const char* rtnName;
        const char* symName;
        bool takes;
    };
    const Case cases[] = {
        {"foo", "foo@@GLIBC_2.2.5", true},   // same base, the symbol is versioned
        {"foo@GLIBC_2.2.5", "foo", false},   // same base, the routine is versioned
        {"foo@V1", "foo@@V2", false},        // same base, both versioned
        {"foo", "foo", false},               // equal
        {"foobar", "foo@@V1", true},         // shorter base
        {"foo@V1", "fo", true},              // shorter than the routine's base
        {"fo", "foo@V1", false},             // longer base
        {"", "x", false},
        {"x", "", true},
        {"@a", "b", false},                  // empty base against a base of 1
        {"b", "@a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rtnName) + " / " + c.symName);
        HandImage image({{".text", 0x1000, 0x10}}, {});
        // Both symbols sit at one address, as two names of one routine would.
        SYM original = image.Symbol({c.rtnName, 0x1000});
        SYM other = image.Symbol({c.symName, 0x1000});
        RTN rtn = RTN_Alloc();
        RTN_SetVaddr(rtn, 0x1000);
        RTN_SetName(rtn, c.rtnName);
        // The routine starts out carrying its own symbol, so the test can see whether UseShortName
        // replaces it.
        RTN_sym(rtn) = original;
        RTN_Append(rtn, IMG_SecHead(image.img()));
        UseShortName(rtn, other);
        EXPECT_EQ(RTN_Name(rtn), c.takes ? c.symName : c.rtnName);
        // The name and the symbol change together or not at all.
        EXPECT_EQ(RTN_Sym(rtn), c.takes ? other : original);
    }
}

// In the third case 0x1010 falls inside f, which starts at 0x1000, so f is cut to 0x10 bytes and
// _init takes the 0xf0 left up to the section's end at 0x1100.
TEST(RoutineDiscovery, InitRule) {
    struct Case {
        const char* title;
        std::vector<SecDesc> sections;
        std::vector<SymDesc> symbols;
        ADDRINT init;
        std::vector<std::string> routines;
        bool symbolAdded;
    };
    const Case cases[] = {
        {"stripped image: the first routine of .init takes the name and stays artificial",
         {{".init", 0x500, 0x20}, {".text", 0x1000, 0x100}}, {{"f", 0x1000}}, 0x500,
         {"_init 500 20 A", "f 1000 100"}, true},
        {"an image with a routine named _init keeps its routines",
         {{".init", 0x500, 0x20}, {".text", 0x1000, 0x100}}, {{"_init", 0x500}, {"f", 0x1000}}, 0x500,
         {"_init 500 20", "f 1000 100"}, false},
        {"no .init section: the routine holding the init address is cut there",
         {{".text", 0x1000, 0x100}}, {{"f", 0x1000}}, 0x1010, {"f 1000 10", "_init 1010 f0"}, true},
        {"no .init section, init at a routine's start: that routine is renamed",
         {{".text", 0x1000, 0x100}}, {{"f", 0x1000}, {"g", 0x1040}}, 0x1040, {"f 1000 40", "_init 1040 c0"}, true},
        {".init elsewhere than the init address: the routine at the init address is renamed",
         {{".init", 0x500, 0x20}, {".text", 0x1000, 0x100}}, {{"f", 0x1000}}, 0x1000,
         {".init 500 20 A", "_init 1000 100"}, true},
        {"no init address: nothing is made",
         {{".init", 0x500, 0x20}}, {}, ~ADDRINT(0), {".init 500 20 A"}, false},
        {"init address in no routine: nothing is made",
         {{".text", 0x1000, 0x100}}, {{"f", 0x1000}}, 0x2000, {"f 1000 100"}, false},
        {".init without routines (its range went to an earlier section): the routine at init is named",
         {{".text0", 0x500, 0x20}, {".init", 0x500, 0x20}}, {}, 0x500, {"_init 500 20"}, true},
        {"an empty .init: the routine at the init address is renamed",
         {{".init", 0x500, 0}, {".text", 0x500, 0x20}}, {}, 0x500, {"_init 500 20"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        HandImage image(c.sections, c.symbols);
        // IMG_init is assignable and is set before discovery, whose result depends on it.
        IMG_init(image.img()) = c.init;
        // Counted before discovery so that exactly one added symbol, or none, can be told apart.
        const UINT32 before = IMG_NumRegsym(image.img());
        MakeRtns(image.img());
        EXPECT_EQ(RoutineList(image.img()), c.routines);
        // ASSERT so the checks of the tail below never run against a list that grew by a different
        // count.
        ASSERT_EQ(IMG_NumRegsym(image.img()), before + (c.symbolAdded ? 1 : 0));
        if (c.symbolAdded) {
            // The added symbol is expected at the tail of the regular list, with value equal to
            // the init address, size 0, and not dynamic.
            SYM sym = IMG_regsym_tail(image.img());
            EXPECT_EQ(SYM_Name(sym), "_init");
            EXPECT_EQ(SYM_Value(sym), c.init);
            EXPECT_EQ(SYM_size_i(sym), 0u);
            EXPECT_FALSE(SYM_Dynamic(sym));
            // The routine at the init address carries the new symbol, also in the stripped case
            // where that routine stays artificial.
            EXPECT_EQ(RTN_Sym(RTN_FindByAddress(c.init)), sym);
        }
    }
}
