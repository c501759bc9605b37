// The routine map: key order, look-ups by address and by name, routine creation at an address.
#include "image_model/options.h"
#include "image_model/rtn_discovery.h"
#include "routines_test_util.h"

TEST(RtnKey, Order) {
    struct Case {
        RTN_KEY a, b;
        bool less;
    };
    const Case cases[] = {
        {{0x10, 0x20}, {0x20, 0x30}, true},   // ranges by start
        {{0x20, 0x30}, {0x10, 0x20}, false},
        {{0x10, 0x20}, {0x10, 0x80}, false},  // same start: equal keys
        {{0x10, 0x80}, {0x10, 0x20}, false},
        {{0x10, 0x20}, {0x20, 0x20}, true},   // a point at the range's end is above it
        {{0x10, 0x20}, {0x1f, 0x1f}, false},  // a point inside is neither above...
        {{0x1f, 0x1f}, {0x10, 0x20}, false},  // ...nor below
        {{0x10, 0x20}, {0x10, 0x10}, false},  // a point at the start is inside
        {{0x10, 0x10}, {0x10, 0x20}, false},
        {{0x0f, 0x0f}, {0x10, 0x20}, true},   // a point below the start is below
        {{0x10, 0x20}, {0x0f, 0x0f}, false},
        {{0x10, 0x10}, {0x11, 0x11}, true},   // points by address
        {{0x11, 0x11}, {0x10, 0x10}, false},
        {{0, ~UINT64(0)}, {~UINT64(0) - 1, ~UINT64(0) - 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.a._start) + "-" + Hex(c.a._end) + " < " + Hex(c.b._start) + "-" + Hex(c.b._end));
        EXPECT_EQ(c.a < c.b, c.less);
    }
}

TEST(RtnKeyDeathTest, EndBelowStart) {
    EXPECT_EXIT(RTN_KEY(2, 1), testing::ExitedWithCode(2), "RTN_KEY.*" + Literal("assertion failed: _end >= _start"));
}

// Two code sections with a gap between them:
//   .text [0x1000, 0x1100): f [0x1000, 0x1040), g [0x1040, 0x1100)
//   .more [0x2000, 0x2100): h [0x2000, 0x2100)
class RtnMapTest : public testing::Test {
  protected:
    RtnMapTest()
        : image_({{".text", 0x1000, 0x100}, {".more", 0x2000, 0x100}},
                 {{"f", 0x1000, 0x10}, {"g", 0x1040}, {"h", 0x2000, 0x80}}) {
        MakeRtns(image_.img());
    }
    IMG img() const { return image_.img(); }
    HandImage image_;
};

TEST_F(RtnMapTest, FindByAddress) {
    const std::pair<ADDRINT, const char*> cases[] = {
        {0x0fff, ""},  {0x1000, "f"}, {0x103f, "f"}, {0x1040, "g"}, {0x10ff, "g"}, {0x1100, ""},
        {0x1fff, ""},  {0x2000, "h"}, {0x20ff, "h"}, {0x2100, ""},  {0, ""},      {~ADDRINT(0), ""},
    };
    for (const auto& [address, name] : cases) {
        SCOPED_TRACE(Hex(address));
        RTN rtn = RTN_FindByAddress(address);
        EXPECT_EQ(RTN_Valid(rtn) ? RTN_Name(rtn) : "", name);
        EXPECT_EQ(RTN_FindNameByAddress(address), name);
    }
}

TEST_F(RtnMapTest, AnEqualKeyKeepsTheRoutineEnteredFirst) {
    SEC sec = image_.Section({".other", 0x1000, 0x20});
    RTN other = RTN_Alloc();
    RTN_SetVaddr(other, 0x1000);
    RTN_size(other) = 0x20;
    RTN_Append(other, sec);
    AddRtnsToMap(img());  // enters every routine again; none replaces its entry
    EXPECT_TRUE(RTN_in_map(other));
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(0x1000)), "f");
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(0x1030)), "f");
}

TEST_F(RtnMapTest, AnOverlappingRoutineIsNotEntered) {
    // Code sections of a malformed file may overlap; the map keeps its keys apart.
    SEC sec = image_.Section({".over", 0x10c0, 0x140});
    RTN over = RTN_Alloc();
    RTN_SetVaddr(over, 0x10c0);
    RTN_size(over) = 0x140;
    RTN_Append(over, sec);
    const size_t entries = rtn_map.size();
    AddRtnsToMap(img());
    EXPECT_EQ(rtn_map.size(), entries);
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(0x10c0)), "g");
    EXPECT_EQ(RTN_FindByAddress(0x1150), RTN_Invalid());
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(0x2000)), "h");
}

TEST_F(RtnMapTest, FindByName) {
    EXPECT_EQ(RTN_Name(IMG_FindRtnByName(img(), "g")), "g");
    EXPECT_EQ(RTN_Name(RTN_FindByName(img(), "h")), "h");
    EXPECT_EQ(IMG_FindRtnByName(img(), "missing"), RTN_Invalid());
    EXPECT_EQ(IMG_FindRtnByName(img(), "gg"), RTN_Invalid());
    EXPECT_EQ(IMG_FindRtnByName(img(), ""), RTN_Invalid());

    // A data symbol of the name comes first: skipped.
    SYM data = SYM_Alloc();
    SYM_Init(data, VAL_TYPE_DATA, false, SYM_IFUNC_TYPE_NONE, "f", 0, 0x3000, 0, nullptr, true, true, 0);
    REGSYM_Prepend(data, img());
    EXPECT_EQ(RTN_Name(IMG_FindRtnByName(img(), "f")), "f");

    // A function symbol of the name inside a routine comes first: no result, although a later
    // symbol of that name starts a routine.
    SYM inside = SYM_Alloc();
    SYM_Init(inside, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "g", 0, 0x1050, 0, nullptr, true, true, 0);
    REGSYM_Prepend(inside, img());
    EXPECT_EQ(IMG_FindRtnByName(img(), "g"), RTN_Invalid());
    EXPECT_EQ(RTN_FindByName(img(), "g"), RTN_Invalid());
}

TEST(RtnMapLookUps, FindRtnByNameWithoutSymbols) {
    HandImage image({{".init", 0x500, 0x20}}, {});
    MakeRtns(image.img());
    EXPECT_EQ(IMG_FindRtnByName(image.img(), "_init"), RTN_Invalid());
}

TEST_F(RtnMapTest, CreateAtAnAddressOfNoRoutine) {
    const UINT32 symbols = IMG_NumRegsym(img());
    EXPECT_EQ(RTN_CreateAt(0x1100, "x"), RTN_Invalid());
    EXPECT_EQ(RTN_CreateAt(0x0fff, "x"), RTN_Invalid());
    EXPECT_EQ(IMG_NumRegsym(img()), symbols);
}

TEST_F(RtnMapTest, CreateAtARoutineStartRenamesIt) {
    RTN g = RTN_FindByAddress(0x1040);
    RTN_artificial_Set(g, true);
    const size_t entries = rtn_map.size();
    EXPECT_EQ(RTN_CreateAt(0x1040, "renamed"), g);
    EXPECT_EQ(RTN_Name(g), "renamed");
    EXPECT_FALSE(RTN_IsArtificial(g));
    EXPECT_EQ(RTN_Range(g), 0xc0u);
    EXPECT_EQ(RTN_Size(g), RTN_Range(g));
    EXPECT_EQ(rtn_map.size(), entries);
    EXPECT_EQ(RTN_FindByAddress(0x10ff), g);
    // The new symbol goes to the end of the list, out of address order.
    SYM sym = IMG_regsym_tail(img());
    EXPECT_EQ(RTN_Sym(g), sym);
    EXPECT_EQ(SYM_Name(sym), "renamed");
    EXPECT_EQ(SYM_Value(sym), 0x1040u);
    EXPECT_EQ(SYM_size_i(sym), 0u);
    EXPECT_EQ(SYM_type(sym), VAL_TYPE_RTN);
    EXPECT_FALSE(SYM_Dynamic(sym));
    EXPECT_TRUE(SYM_global(sym));
    EXPECT_FALSE(SYM_original(sym));
}

TEST_F(RtnMapTest, CreateAtInsideARoutineCutsIt) {
    RTN h = RTN_FindByAddress(0x2000);
    RTN cut = RTN_CreateAt(0x2010, "second");
    ASSERT_TRUE(RTN_Valid(cut));
    EXPECT_EQ(RoutineList(img()), (std::vector<std::string>{"f 1000 40", "g 1040 c0", "h 2000 10", "second 2010 f0"}));
    EXPECT_EQ(RTN_Next(h), cut);
    EXPECT_EQ(RTN_FindByAddress(0x200f), h);
    EXPECT_EQ(RTN_FindByAddress(0x2010), cut);
    EXPECT_EQ(RTN_FindByAddress(0x20ff), cut);
    EXPECT_EQ(RTN_Size(h), 0x80u);  // still its symbol's size
    EXPECT_FALSE(RTN_IsArtificial(cut));
    EXPECT_TRUE(RTN_in_map(cut));
    EXPECT_EQ(RTN_Sym(cut), IMG_regsym_tail(img()));
    EXPECT_EQ(SYM_Value(RTN_Sym(cut)), 0x2010u);
}

TEST(RtnMapDeathTest, MisuseTexts) {
    EXPECT_EXIT(
        {
            HandImage image({{".text", 0x1000, 0x100}}, {{"f", 0x1000}});
            MakeRtns(image.img());
            OpenRtn = RTN_FindByAddress(0x1000);
            RTN_CreateAt(0x1010, "x");
        },
        testing::ExitedWithCode(2), "RTN_CreateAt.*" + Literal("Must use RTN_Close on previous rtn before creating a new rtn"));
    EXPECT_EXIT(
        {
            HandImage image({{".text", 0x1000, 0x100}}, {});
            RTN rtn = RTN_Alloc();
            RTN_Append(rtn, IMG_SecHead(image.img()));
            AddRtnsToMap(image.img());
        },
        testing::ExitedWithCode(2), "AddRtnsToMap.*" + Literal("assertion failed: RTN_size(rtn) != 0"));
    EXPECT_EXIT(
        {
            HandImage image({{".text", 0x1000, 0x100}}, {{"f", 0x1000}});
            MakeRtns(image.img());
            SYM_ifunc_type_Set(RTN_Sym(RTN_FindByAddress(0x1000)), SYM_IFUNC_TYPE_RESOLVER);
            RTN_FindByName(image.img(), "f");
        },
        testing::ExitedWithCode(2),
        "RTN_FindByName.*" + Literal("is ifunc resolver but don't have a valid ifunc implementation"));
}
