// Procedure-linkage-table symbols on hand-made tables: the stubs that get a symbol, the layouts
// that are refused with a warning, and the option that turns the stub symbols off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duz/messages.h"
#include "syms_test_util.h"

namespace {

const std::string PltWarning = "Plt section format was changed!, Unable to compute plt symbols for:\n";

std::vector<SymRow> Stubs(const std::vector<SymRow>& rows) {
    std::vector<SymRow> stubs;
    for (const SymRow& r : rows)
        if (r.name.ends_with("@plt")) stubs.push_back(r);
    return stubs;
}

struct PltCase {
    const char* file;
    std::vector<SymRow> stubs;  // in address order
    bool warning;               // the layout check fails with the warning
};
void PrintTo(const PltCase& c, std::ostream* os) { *os << c.file; }

class PltTables : public SymsTest, public ::testing::WithParamInterface<PltCase> {};

// Dynamic symbols of the hand-made tables: f (global function), g (weak function), h (object),
// and the defined function "defined" at 0x1010, which every case keeps.
TEST_P(PltTables, StubSymbols) {
    const PltCase& c = GetParam();
    const std::string path = Generated(c.file);
    MessageTypeWarning.Enable(true);
    ::testing::internal::CaptureStderr();
    std::vector<SymRow> rows = SymbolsOf(path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    MessageTypeWarning.Enable(false);

    EXPECT_EQ(Stubs(rows), c.stubs);
    EXPECT_NE(std::find(rows.begin(), rows.end(), SymRow{"defined", 0x1010, 8, true, true}), rows.end());
    EXPECT_EQ(err.find(PltWarning + path + "\n") != std::string::npos, c.warning) << err;
}

const std::vector<SymRow> ThreeStubs = {
    {"f@plt", 0x2010, 16, true, true}, {"g@plt", 0x2020, 16, true, false}, {"h@plt", 0x2030, 16, true, true}};

INSTANTIATE_TEST_SUITE_P(
    Syms, PltTables,
    ::testing::Values(
        PltCase{"plt_lazy", ThreeStubs, false},
        PltCase{"plt_rel", ThreeStubs, false},  // ".rel.plt": 16-byte relocation entries
        PltCase{"plt_reversed",
                {{"h@plt", 0x2010, 16, true, true}, {"g@plt", 0x2020, 16, true, false}, {"f@plt", 0x2030, 16, true, true}},
                false},
        PltCase{"plt_same_target", {{"f@plt", 0x2010, 16, true, true}, {"f@plt", 0x2020, 16, true, true}}, false},
        PltCase{"plt_header_only", {}, false},
        PltCase{"plt_no_relocs", {}, false},
        PltCase{"plt_odd_size", {}, true},
        PltCase{"plt_empty", {}, true},
        PltCase{"plt_nobits", {}, true},
        PltCase{"plt_endbr", {}, true},
        PltCase{"plt_bad_entry0", {}, true},
        PltCase{"plt_bad_last_stub", {}, true},  // no stub symbol at all, not even before it
        PltCase{"plt_reloc_past_end", {}, true},
        PltCase{"plt_reloc_negative", {}, true},
        PltCase{"plt_reloc_truncated", {}, true},
        PltCase{"plt_symbol_index", {}, true},
        PltCase{"plt_symbol_name", {}, true},
        PltCase{"plt_names_overlap", {}, true}),  // target names overlap in one long string
    [](const ::testing::TestParamInfo<PltCase>& info) { return std::string(info.param.file); });

TEST_F(SymsTest, StubOfAnObjectIsADataMarker) {
    OpenedImage image(Generated("plt_lazy"));
    ASSERT_TRUE(image.valid());
    SYM h = IMG_FindRegsymByName(image.img(), "h@plt");
    ASSERT_TRUE(SYM_Valid(h));
    EXPECT_EQ(SYM_type(h), VAL_TYPE_DATA);
    EXPECT_TRUE(SYM_IsDataMarker(h));
}

// With disable_plt_syms no stub symbol is made, and the rest of the list is unchanged.
TEST_F(SymsTest, DisablePltSyms) {
    for (const std::string& path : {Generated("plt_lazy"), Fixture("syms_main"), Fixture("syms_lib.so")}) {
        std::vector<SymRow> with = SymbolsOf(path);
        ASSERT_TRUE(KnobDisablePLTSyms.SetFromString("1"));
        std::vector<SymRow> without = SymbolsOf(path);
        KnobDisablePLTSyms.Reset();
        std::erase_if(with, [](const SymRow& r) { return r.name.ends_with("@plt"); });
        EXPECT_FALSE(without.empty()) << path;
        EXPECT_EQ(without, with) << path;
    }
}

}  // namespace
