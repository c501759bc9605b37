// Accessors of images, sections, routines and symbols, and the image model's options.
#include <functional>
#include <vector>

#include "duz/knob.h"
#include "image_model/options.h"
#include "records_test_util.h"

// Builds each handle kind from a raw integer and checks its validity test. Zero is refused by all
// four kinds. Negative values pass for images, sections and symbols but fail for routines, which
// is why RTN(-2) in the misuse test stops at the routine assertions.
TEST(Accessors, HandleTests) {
    struct Case {
        INT32 value;
        bool imgValid, secValid, symValid, rtnValid;
    };
    // INT32(0x80000000) is the most negative 32-bit value, the far end of the negative rows.
    const Case cases[] = {
        {0, false, false, false, false},
        {1, true, true, true, true},
        {-1, true, true, true, false},  // a negative pattern: only the routine test refuses it
        {INT32(0x80000000), true, true, true, false},
    };
    for (const Case& c : cases) {
        // Prints the raw value when a row fails, so the failing row can be found.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(IMG_Valid(IMG(c.value)), c.imgValid);
        EXPECT_EQ(SEC_Valid(SEC(c.value)), c.secValid);
        EXPECT_EQ(SYM_Valid(SYM(c.value)), c.symValid);
        EXPECT_EQ(RTN_Valid(RTN(c.value)), c.rtnValid);
    }
    // Each Invalid handle wraps index 0, the value that the first row shows is refused.
    EXPECT_EQ(IMG_Invalid().index(), 0);
    EXPECT_EQ(SEC_Invalid().index(), 0);
    EXPECT_EQ(RTN_Invalid().index(), 0);
    EXPECT_EQ(SYM_Invalid().index(), 0);
}

TEST(Accessors, ImageFields) {
    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "/lib/libx.so", reinterpret_cast<void*>(0x7000), 0x2000);
    // The raw fields are stored as given, and the accessors derive from them. IMG_Entry is entry
    // minus load offset, 0x10400 - 0x10000 = 0x400, while IMG_EntryAddress keeps 0x10400. IMG_Gp
    // adds the offset instead, 0x3000 + 0x10000 = 0x13000.
    IMG_load_offset(img) = 0x10000;
    IMG_entry(img) = 0x10400;
    IMG_gp(img) = 0x3000;
    IMG_type_Set(img, IMG_TYPE_STATIC);
    IMG_has_lines_data(img) = true;
    IMG_shstk_Set(img, true);
    EXPECT_EQ(IMG_Name(img), "/lib/libx.so");
    EXPECT_EQ(IMG_LoadOffset(img), 0x10000u);
    // The start address and mapped size come straight from the pointer and size given to
    // IMG_InitOriginalImg.
    EXPECT_EQ(IMG_StartAddress(img), 0x7000u);
    EXPECT_EQ(IMG_SizeMapped(img), 0x2000u);
    EXPECT_EQ(IMG_Entry(img), 0x400u);
    EXPECT_EQ(IMG_EntryAddress(img), 0x10400u);
    EXPECT_EQ(IMG_Gp(img), 0x13000u);
    EXPECT_EQ(IMG_Type(img), IMG_TYPE_STATIC);
    EXPECT_FALSE(IMG_IsStaticExecutable(img));  // not the main executable
    // A static type alone is not enough; only with the main-executable flag set does
    // IMG_IsStaticExecutable report true.
    IMG_main_executable_Set(img, true);
    EXPECT_TRUE(IMG_IsStaticExecutable(img));
    EXPECT_TRUE(IMG_IsMainExecutable(img));
    EXPECT_FALSE(IMG_IsInterpreter(img));
    EXPECT_FALSE(IMG_IsVDSO(img));
    EXPECT_TRUE(IMG_hasLinesData(img));
    // Only the shadow-stack flag was set, so the IBT property reads false.
    EXPECT_TRUE(IMG_HasProperty(img, IMG_PROPERTY_SHSTK_ENABLED));
    EXPECT_FALSE(IMG_HasProperty(img, IMG_PROPERTY_IBT_ENABLED));
    // Region bounds are inclusive: 0x1000..0x1fff covers exactly one 4 KiB page.
    IMG_REGION regions[] = {{"N/A", 0x1000, 0x1fff}, {"N/A", 0x5000, 0x5fff}};
    IMG_SetRegions(img, regions, 2);
    EXPECT_EQ(IMG_NumRegions(img), 2u);
    EXPECT_EQ(IMG_RegionLowAddress(img, 1), 0x5000u);
    EXPECT_EQ(IMG_RegionHighAddress(img, 1), 0x5fffu);
    EXPECT_EQ(IMG_FindByAddress(0x1000), IMG_Invalid());  // not on the application's list
}

namespace {
// Kept at file scope because Sink is a plain function with no captures and can only record into a
// global.
std::vector<std::pair<std::string, std::string>> sunk;
void Sink(const std::string& category, const std::string& text) { sunk.emplace_back(category, text); }
}  // namespace

// With more than one region, IMG_LowAddress and IMG_HighAddress each send one WARNING to the
// installed sink. The message ends with the image name in parentheses. The returned value is still
// the stored low or high address field.
TEST(Accessors, SplitImageWarningGoesToTheSink) {
    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "split", nullptr, 0);
    IMG_low_address(img) = 0x1000;
    IMG_high_address(img) = 0x5fff;
    IMG_REGION regions[] = {{"N/A", 0x1000, 0x1fff}, {"N/A", 0x5000, 0x5fff}};
    IMG_SetRegions(img, regions, 2);
    EXPECT_EQ(IMG_LowAddress(img), 0x1000u);  // no sink: nothing to see
    // Cleared just before the sink is installed, so only the two calls below are counted.
    sunk.clear();
    DUZ_SetMessageSink(Sink);
    EXPECT_EQ(IMG_LowAddress(img), 0x1000u);
    EXPECT_EQ(IMG_HighAddress(img), 0x5fffu);
    // The sink is removed before the ASSERT, because a failing ASSERT returns from the test and
    // would leave Sink installed for later tests.
    DUZ_SetMessageSink(nullptr);
    // One message per call: one from the low-address call and one from the high-address call.
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].first, "WARNING");
    EXPECT_EQ(sunk[0].second,
              "The image is split across several regions! IMG_LowAddress will return the low address of the text "
              "segment only! To the low and high addresses of the entire image use the regions APIsi (split)\n");
    EXPECT_EQ(sunk[1].second,
              "The image is split across several regions! IMG_HighAddress will return the high address of the "
              "text segment only! To the low and high addresses of the entire image use the regions APIsi "
              "(split)\n");
    // The same array is reused with count 1, so only the first region is used, and a single region
    // draws no warning.
    IMG_SetRegions(img, regions, 1);
    sunk.clear();
    DUZ_SetMessageSink(Sink);
    IMG_LowAddress(img);
    DUZ_SetMessageSink(nullptr);
    EXPECT_TRUE(sunk.empty());
}

// Each bad call runs in a death-test child that must exit with status 2 and print the expected
// text. Handle 0 fails the validity assertion. Freed or out-of-pool handles instead report the
// calling accessor as given a stale image. IMG_Gp on a stale image is expected to report
// IMG_LoadOffset, because that is where the check fires.
TEST(AccessorsDeathTest, ImageMisuse) {
    IMG img = IMG_Alloc();
    // One region makes region number 0 legal and 1, equal to the count, illegal.
    IMG_REGION region = {"N/A", 0x1000, 0x1fff};
    IMG_SetRegions(img, &region, 1);
    // Allocated and then freed, so the handle is non-zero but no longer allocated, which gives the
    // "stale" messages.
    IMG stale = IMG_Alloc();
    IMG_Free(stale);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string pattern;
    };
    const Case cases[] = {
        {"name of handle 0", [] { IMG_Name(IMG_Invalid()); }, FatalIn("IMG_Name", "assertion failed: IMG_valid(img)\n")},
        {"low address of handle 0", [] { IMG_LowAddress(IMG_Invalid()); },
         Literal("assertion failed: IMG_valid(img)\n")},
        {"load offset of handle 0", [] { IMG_LoadOffset(IMG_Invalid()); },
         FatalFrom("IMG_LoadOffset", "The img passed to IMG_LoadOffset() is stale\n")},
        {"name of a closed image", [=] { IMG_Name(stale); }, FatalFrom("IMG_Name", "The img passed to IMG_Name() is stale\n")},
        {"type of a closed image", [=] { IMG_Type(stale); }, FatalFrom("IMG_Type", "The img passed to IMG_Type() is stale\n")},
        {"gp of a closed image", [=] { IMG_Gp(stale); }, FatalFrom("IMG_LoadOffset", "The img passed to IMG_LoadOffset() is stale\n")},
        {"region count of a closed image", [=] { IMG_NumRegions(stale); },
         FatalFrom("IMG_NumRegions", "The img passed to IMG_NumRegions() is stale\n")},
        {"handle past the pool", [] { IMG_SizeMapped(IMG(1 << 30)); },
         FatalFrom("IMG_SizeMapped", "The img passed to IMG_SizeMapped() is stale\n")},
        {"region number = count", [=] { IMG_RegionLowAddress(img, 1); },
         Literal("Illegal region number passed to IMG_RegionLowAddress()\n")},
        {"region number = count, high", [=] { IMG_RegionHighAddress(img, 1); },
         Literal("Illegal region number passed to IMG_RegionHighAddress()\n")},
        {"unknown property", [=] { IMG_HasProperty(img, static_cast<IMG_PROPERTY>(3)); },
         Literal("Unknown or invalid property used in IMG_HasProperty()")},
        {"property far outside", [=] { IMG_HasProperty(img, static_cast<IMG_PROPERTY>(0x100)); },
         Literal("Unknown or invalid property used in IMG_HasProperty()")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call runs in a child process, so the parent's img is untouched by the cases.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(2), c.pattern);
    }
    // After all the death cases, the parent still reads region 0 as 0x1000.
    EXPECT_EQ(IMG_RegionLowAddress(img, 0), 0x1000u);
}

// The symbol accessor must stop with exit status 2 and this text, even for a freshly allocated
// image.
TEST(AccessorsDeathTest, SymbolsMustHaveBeenRequested) {
    // The test program never calls DUZ_InitSymbols.
    EXPECT_EXIT(IMG_RegsymHead(IMG_Alloc()), testing::ExitedWithCode(2),
                Literal("You must call DUZ_InitSymbols() before calling this function"));
}

// Sections get load offset 0x100000. .text at 0x1000 reads back as 0x101000, while address 0 stays
// 0. The section with no name still counts as readable. .symtab is writeable because it was never
// marked read-only, unlike .text.
TEST(Accessors, SectionFields) {
    IMG img = IMG_Alloc();
    IMG_load_offset(img) = 0x100000;
    // Static, so the pointer stays valid for the whole test and can be compared with SEC_Data and,
    // for a memory image, with SEC_Address.
    static const UINT8 bytes[4] = {};
    SEC nul = MakeSection(img, "", 0, 0, false);
    SEC symtab = MakeSection(img, ".symtab", 0, 0x30, false, bytes);
    SEC text = MakeSection(img, ".text", 0x1000, 0x20, true, bytes);
    SEC_type_Set(text, SEC_TYPE_EXEC);
    SEC_readonly_Set(text, true);
    EXPECT_EQ(SEC_Address(nul), 0u);
    EXPECT_EQ(SEC_Address(symtab), 0u);  // the load offset is never added to 0
    EXPECT_EQ(SEC_Address(text), 0x101000u);
    EXPECT_EQ(SEC_Size(text), 0x20u);
    EXPECT_TRUE(SEC_IsReadable(nul));
    EXPECT_TRUE(SEC_IsExecutable(text));
    EXPECT_FALSE(SEC_IsWriteable(text));
    EXPECT_TRUE(SEC_IsWriteable(symtab));
    EXPECT_EQ(SEC_Name(text), ".text");
    EXPECT_EQ(SEC_Type(text), SEC_TYPE_EXEC);
    EXPECT_TRUE(SEC_Mapped(text));
    EXPECT_EQ(SEC_Data(text), bytes);
    EXPECT_EQ(SEC_Img(text), img);
    // MakeSection appends in call order, nul, .symtab, .text, which fixes the neighbours and the
    // image's head and tail.
    EXPECT_EQ(SEC_Next(symtab), text);
    EXPECT_EQ(SEC_Prev(symtab), nul);
    EXPECT_EQ(IMG_SecHead(img), nul);
    EXPECT_EQ(IMG_SecTail(img), text);
    IMG_type_Set(img, IMG_TYPE_MEMORY);  // images read from memory: the bytes' address
    // For a memory image the address is the data pointer rather than 0x101000.
    EXPECT_EQ(SEC_Address(text), reinterpret_cast<ADDRINT>(bytes));
}

// RTN_Size takes the attached symbol's size when there is one and it is non-zero, whether smaller
// or larger than the range. It falls back to the range otherwise, or whenever the unrestricted
// knob is set. RTN_Range always returns the stored range.
TEST(Accessors, RoutineFieldsAndSizeRule) {
    IMG img = IMG_Alloc();
    IMG_load_offset(img) = 0x400000;
    // The section spans 0x1000..0x1fff, so it holds the routine at 0x1010.
    SEC sec = MakeSection(img, ".text", 0x1000, 0x1000);
    struct Case {
        bool withSymbol;
        UINT32 symbolSize;
        UINT64 range;
        bool unrestricted;
        UINT64 size;
    };
    const Case cases[] = {
        {false, 0, 0x40, false, 0x40},    // no symbol: the range
        {true, 0, 0x40, false, 0x40},     // symbol of size 0: the range
        {true, 0x10, 0x40, false, 0x10},  // the symbol's size wins, smaller
        {true, 0x80, 0x40, false, 0x80},  // or larger
        {true, 0x80, 0x40, true, 0x40},   // unless the range is asked for
        {true, 0x10, 0x40, true, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.withSymbol << " " << c.symbolSize << " " << c.range << " "
                                        << c.unrestricted);
        // Each row appends a new routine to the same section, so after the loop the tail is the
        // last row's routine.
        RTN rtn = RTN_Alloc();
        RTN_SetVaddr(rtn, 0x1010);
        RTN_size(rtn) = c.range;
        RTN_Append(rtn, sec);
        if (c.withSymbol) {
            SYM sym = SYM_Alloc();
            // The symbol sits at the routine's own address 0x1010 and carries the row's size.
            SYM_Init(sym, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "f", 1, 0x1010, c.symbolSize, nullptr, true, true,
                     0);
            RTN_sym(rtn) = sym;
        }
        // SetFromString reports success as a bool; the knob is set per row so each row sees its
        // own value.
        ASSERT_TRUE(KnobUnrestrictedRtnSize.SetFromString(c.unrestricted ? "1" : "0"));
        EXPECT_EQ(RTN_Size(rtn), c.size);
        EXPECT_EQ(RTN_Range(rtn), c.range);
        // Reset puts back the default of false, so later rows and later tests start
        // unrestricted-off, as the Options test expects.
        KnobUnrestrictedRtnSize.Reset();
    }
    RTN rtn = SEC_RtnTail(sec);
    // 0x400000 load offset + 0x1010 = 0x401010, returned both as an address and as a function
    // pointer.
    EXPECT_EQ(RTN_Address(rtn), 0x401010u);
    EXPECT_EQ(RTN_Funptr(rtn), reinterpret_cast<void*>(0x401010));
    EXPECT_EQ(RTN_Sec(rtn), sec);
    // The last row attached a symbol named "f" through RTN_sym, yet the expected name is
    // "*noname*".
    EXPECT_EQ(RTN_Name(rtn), "*noname*");
    EXPECT_EQ(RTN_Next(rtn), RTN_Invalid());
    // The public accessors must agree with the raw field accessors they wrap.
    EXPECT_EQ(RTN_Prev(rtn), RTN_prev(rtn));
    EXPECT_EQ(RTN_Id(rtn), RTN_id(rtn));
    EXPECT_FALSE(RTN_IsArtificial(rtn));
    EXPECT_EQ(SEC_RtnHead(sec), SEC_rtn_head(sec));
    EXPECT_EQ(SEC_RtnTail(sec), rtn);
}

TEST(AccessorsDeathTest, RoutineAndSectionMisuse) {
    // A negative pattern, which the routine validity test refuses (see the -1 row in HandleTests).
    const RTN negative(-2);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string pattern;
    };
    const Case cases[] = {
        {"RTN_Next", [=] { RTN_Next(negative); }, FatalIn("RTN_Next", "assertion failed: RTN_Valid(x)\n")},
        {"RTN_Name", [] { RTN_Name(RTN_Invalid()); }, FatalIn("RTN_Name", "assertion failed: RTN_Valid(x)\n")},
        {"RTN_Sym", [] { RTN_Sym(RTN_Invalid()); }, Literal("assertion failed: RTN_Valid(x)\n")},
        {"RTN_Range", [] { RTN_Range(RTN_Invalid()); }, FatalIn("RTN_Range", "assertion failed: RTN_Valid(rtn)\n")},
        {"RTN_Size", [=] { RTN_Size(negative); }, FatalIn("RTN_Size", "assertion failed: RTN_Valid(rtn)\n")},
        {"SEC_Name", [] { SEC_Name(SEC_Invalid()); }, FatalIn("SEC_Name", "assertion failed: SEC_Valid(sec)\n")},
        {"SEC_RtnHead", [] { SEC_RtnHead(SEC_Invalid()); }, Literal("assertion failed: SEC_Valid(sec)\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(2), c.pattern);
    }
}

// A symbol appended to an image's regular list adds the image's load offset to its value: 0x2340 +
// 0x1000 = 0x3340. The index 14 and the dynamic and generated flags come back as given to
// SYM_Init.
TEST(Accessors, SymbolFields) {
    IMG img = IMG_Alloc();
    IMG_load_offset(img) = 0x1000;
    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_RTN, true, SYM_IFUNC_TYPE_GENERATED, "g", 14, 0x2340, 8, nullptr, true, true, 0);
    REGSYM_Append(sym, img);
    EXPECT_EQ(SYM_Name(sym), "g");
    EXPECT_EQ(SYM_Value(sym), 0x2340u);
    EXPECT_EQ(SYM_Address(sym), 0x3340u);
    EXPECT_EQ(SYM_Index(sym), 14u);
    EXPECT_TRUE(SYM_Dynamic(sym));
    EXPECT_TRUE(SYM_GeneratedByDuz(sym));
    // As the only member of the list, it has no neighbours either way.
    EXPECT_EQ(SYM_Next(sym), SYM_Invalid());
    EXPECT_EQ(SYM_Prev(sym), SYM_Invalid());
}

TEST(Options, FamilyAndDefaults) {
    EXPECT_FALSE(KnobUnrestrictedRtnSize.Value());
    EXPECT_FALSE(KnobShortName.Value());
    EXPECT_FALSE(KnobIgnoreDebugInfo.Value());
    // The three boolean options default to off; the mode option defaults to "auto".
    EXPECT_EQ(KnobReduceRtnSizeMode.Value(), "auto");
    struct Case {
        KNOB_BASE* knob;
        const char* name;
        const char* defaultValue;
        const char* purpose;
    };
    const Case cases[] = {
        {&KnobUnrestrictedRtnSize, "unrestricted_rtn_size", "0",
         "Use the unrestricted RTN size. When set the RTN size defined by the distance between RTN start to the "
         "beginning of next RTN."},
        {&KnobShortName, "short_name", "0",
         "Use the shortest name for the RTN. Names with version substrings are preferred over the same name "
         "without the substring."},
        {&KnobIgnoreDebugInfo, "ignore_debug_info", "0",
         "Ignore debug info for the image. Symbols are taken from the symbol tables."},
        {&KnobReduceRtnSizeMode, "reduce_rtn_size_mode", "auto",
         "Mode for RTN size reduction: delete trailing instructions after RET if there is no jump to the rtn part "
         "after the RET. Possible modes are: auto/never/always"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.knob->Name(), c.name);
        EXPECT_EQ(c.knob->DefaultValue(), c.defaultValue);
        EXPECT_EQ(c.knob->Purpose(), c.purpose);
        // All four options share one family and are write-once.
        EXPECT_EQ(c.knob->Family(), "duztool:sym");
        EXPECT_EQ(c.knob->Mode(), KNOB_MODE_WRITEONCE);
    }
    // The summary must hold the "Symbols controls" header exactly once. The second search starts
    // one past the first hit and must find nothing.
    const std::string summary = KNOB_BASE::StringKnobSummary();
    const size_t header = summary.find("Symbols controls");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(summary.find("Symbols controls", header + 1), std::string::npos);
    for (const char* name : {"unrestricted_rtn_size", "short_name", "ignore_debug_info", "reduce_rtn_size_mode"}) {
        // find returns the first occurrence, which must lie after the header, so each option is
        // listed under it.
        EXPECT_GT(summary.find(name), header) << name;
    }
    // Both are expected to hold the invalid handle at this point.
    EXPECT_EQ(OpenImg, IMG_Invalid());
    EXPECT_EQ(OpenRtn, RTN_Invalid());
}
