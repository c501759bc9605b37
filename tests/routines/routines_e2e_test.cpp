// Routines of programs that the test build compiles, opened through IMG_Open: the symbol table
// (read back with readelf) against the routines, the merge of labels, the procedure linkage
// table, "_init", and the size limit.
#include <cstdio>
#include <map>
#include <set>

#include "duz/debug_info.h"
#include "image_model/options.h"
#include "routines_test_util.h"
#include "support/run_process.h"

namespace {

const std::string kFixtures = ROUTINES_FIXTURE_DIR;

// The defined function symbols of a file, by address, as readelf lists them.
std::map<ADDRINT, std::set<std::string>> FunctionSymbols(const std::string& path) {
    std::map<ADDRINT, std::set<std::string>> symbols;
    for (const std::string& line : OutputLines(RunProcess({.argv = {ROUTINES_READELF, "-sW", path}}))) {
        char value[32], type[32], bind[32], vis[32], ndx[32], name[2048];
        unsigned long long size;
        if (sscanf(line.c_str(), " %*[0-9]: %31s %llu %31s %31s %31s %31s %2047s", value, &size, type, bind, vis, ndx,
                   name) != 7)
            continue;
        if (std::string(type) != "FUNC" || std::string(ndx) == "UND" || std::string(ndx) == "ABS") continue;
        symbols[std::stoull(value, nullptr, 16)].insert(name);
    }
    return symbols;
}

// "file:line" of each address as addr2line gives it ("??:0" or "??:?" when unknown).
std::vector<std::string> Addr2Line(const std::string& path, const std::vector<ADDRINT>& addresses) {
    std::vector<std::string> command = {ROUTINES_ADDR2LINE, "-e", path};
    for (ADDRINT a : addresses) command.push_back("0x" + Hex(a));
    std::vector<std::string> out = OutputLines(RunProcess({.argv = command}));
    for (std::string& text : out) text = text.substr(0, text.find(' '));
    return out;
}

// Opens the file with the debug-information merge on or off and closes it again at the end.
class OpenedImage {
  public:
    OpenedImage(const std::string& path, bool ignoreDebugInfo) {
        EXPECT_TRUE(KnobIgnoreDebugInfo.SetFromString(ignoreDebugInfo ? "1" : "0"));
        img_ = IMG_Open(path);
    }
    ~OpenedImage() {
        if (IMG_Valid(img_)) IMG_Close(img_);
        KnobIgnoreDebugInfo.Reset();
    }
    IMG img() const { return img_; }

  private:
    IMG img_;
};

// The routines of a section: "name offset range", offsets from the section's address, " A" for
// artificial routines.
std::vector<std::string> SectionRoutines(SEC sec) {
    std::vector<std::string> out;
    for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
        out.push_back(RTN_Name(rtn) + " " + Hex(RTN_Address(rtn) - SEC_Address(sec)) + " " + Hex(RTN_Range(rtn)) +
                      (RTN_IsArtificial(rtn) ? " A" : ""));
    }
    return out;
}

// Each code section is covered by its routines from its start to its end, without gaps.
void ExpectSectionsCovered(IMG img) {
    for (SEC sec = IMG_SecHead(img); SEC_valid(sec); sec = SEC_Next(sec)) {
        if (SEC_Type(sec) != SEC_TYPE_EXEC || SEC_Size(sec) == 0) {
            EXPECT_FALSE(RTN_valid(SEC_RtnHead(sec))) << SEC_Name(sec);
            continue;
        }
        ADDRINT next = SEC_Address(sec);
        for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
            EXPECT_EQ(RTN_Address(rtn), next) << SEC_Name(sec) << " " << RTN_Name(rtn);
            EXPECT_LE(RTN_Range(rtn), 200000u);
            next = RTN_Address(rtn) + RTN_Range(rtn);
        }
        EXPECT_EQ(next, SEC_Address(sec) + SEC_Size(sec)) << SEC_Name(sec);
    }
}

struct Program {
    const char* file;
    const char* label;     // a function symbol inside a function
    const char* function;  // the function that holds it
};

class ProgramRoutines : public testing::TestWithParam<Program> {
  protected:
    static void SetUpTestSuite() { DUZ_InitSymbols(); }
};

}  // namespace

TEST_P(ProgramRoutines, OneRoutinePerFunctionNamedAsTheSymbolTable) {
    const Program& program = GetParam();
    const std::string path = kFixtures + "/" + program.file;
    const auto functions = FunctionSymbols(path);
    ADDRINT labelAddress = 0;
    for (const auto& [address, names] : functions) {
        if (names.count(program.label)) labelAddress = address;
    }
    ASSERT_NE(labelAddress, 0u) << "no " << program.label << " in " << path;

    for (bool ignoreDebugInfo : {false, true}) {
        SCOPED_TRACE(ignoreDebugInfo ? "symbol tables alone" : "with the debug information");
        OpenedImage image(path, ignoreDebugInfo);
        IMG img = image.img();
        ASSERT_TRUE(IMG_Valid(img));
        ExpectSectionsCovered(img);

        // One routine starts at each address of a function symbol and carries one of its names;
        // with the debug information the label is folded into the function that holds it.
        for (const auto& [address, names] : functions) {
            RTN rtn = RTN_FindByAddress(address);
            ASSERT_TRUE(RTN_Valid(rtn)) << *names.begin();
            if (address == labelAddress && !ignoreDebugInfo) {
                EXPECT_EQ(RTN_Name(rtn), program.function);
                EXPECT_LT(RTN_Address(rtn), address);
                continue;
            }
            EXPECT_EQ(RTN_Address(rtn), address) << *names.begin();
            EXPECT_TRUE(names.count(RTN_Name(rtn))) << RTN_Name(rtn);
            EXPECT_FALSE(RTN_IsArtificial(rtn)) << RTN_Name(rtn);
        }

        // No other routines, apart from the procedure linkage table's and the artificial ones.
        for (SEC sec = IMG_SecHead(img); SEC_valid(sec); sec = SEC_Next(sec)) {
            if (SEC_Name(sec) == ".plt" || SEC_Type(sec) != SEC_TYPE_EXEC) continue;
            for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
                if (RTN_IsArtificial(rtn)) {
                    EXPECT_EQ(RTN_Name(rtn), SEC_Name(sec));
                } else {
                    EXPECT_TRUE(functions.count(RTN_Address(rtn))) << RTN_Name(rtn);
                }
            }
        }

        // The procedure linkage table: the first entry is a gap, then one routine per stub.
        SEC plt = IMG_FindSecByName(img, ".plt");
        ASSERT_TRUE(SEC_Valid(plt));
        std::vector<std::string> stubs = SectionRoutines(plt);
        ASSERT_EQ(stubs.size(), SEC_Size(plt) / 16);
        EXPECT_EQ(stubs[0], ".plt 0 10 A");
        std::set<std::string> stubNames;
        for (RTN rtn = RTN_Next(SEC_RtnHead(plt)); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
            EXPECT_EQ(RTN_Range(rtn), 16u);
            EXPECT_FALSE(RTN_IsArtificial(rtn));
            ASSERT_GT(RTN_Name(rtn).size(), 4u);
            EXPECT_EQ(RTN_Name(rtn).substr(RTN_Name(rtn).size() - 4), "@plt");
            stubNames.insert(RTN_Name(rtn));
        }
        EXPECT_EQ(stubNames.size(), stubs.size() - 1);
        EXPECT_TRUE(stubNames.count("puts@plt"));

        // "_init" at the start of ".init".
        RTN init = IMG_FindRtnByName(img, "_init");
        ASSERT_TRUE(RTN_Valid(init));
        EXPECT_EQ(SEC_Name(RTN_Sec(init)), ".init");
        EXPECT_EQ(SEC_RtnHead(RTN_Sec(init)), init);
    }
}

TEST_P(ProgramRoutines, SourceLinesOfRoutinesAsAddr2Line) {
    const std::string path = kFixtures + "/" + GetParam().file;
    OpenedImage image(path, false);
    ASSERT_TRUE(IMG_Valid(image.img()));
    std::vector<RTN> routines;
    std::vector<ADDRINT> addresses;
    for (SEC sec = IMG_SecHead(image.img()); SEC_valid(sec); sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); RTN_valid(rtn); rtn = RTN_Next(rtn)) {
            routines.push_back(rtn);
            addresses.push_back(RTN_Address(rtn));
        }
    }
    const std::vector<std::string> expected = Addr2Line(path, addresses);
    ASSERT_EQ(expected.size(), routines.size());
    size_t withLines = 0;
    for (size_t i = 0; i < routines.size(); ++i) {
        SCOPED_TRACE(RTN_Name(routines[i]));
        INT32 line = 0;
        std::string file;
        DUZ_GetSourceLocation(addresses[i], nullptr, &line, &file);
        // addr2line may name a file without a line (from the symbol table's file symbols);
        // only addresses with a line are compared.
        const std::string lineText = expected[i].substr(expected[i].rfind(':') + 1);
        if (lineText == "?" || lineText == "0") {
            EXPECT_EQ(file, "");
            continue;
        }
        ++withLines;
        const std::string expectedFile = expected[i].substr(0, expected[i].rfind(':'));
        EXPECT_EQ(std::to_string(line), lineText);
        if (file != expectedFile && file.rfind("/usr/include/", 0) == 0) {
            // A function of a system header that starts where a line-table sequence of the
            // unit's own source ends: addr2line names the unit's source file with the header's
            // line, while the line table (and the kit) gives the header.
            continue;
        }
        EXPECT_EQ(file, expectedFile);
    }
    EXPECT_GE(withLines, 3u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramRoutines,
                         testing::Values(Program{"routines_c_O0", "routines_inner_label", "work"},
                                         Program{"routines_c_O2", "routines_inner_label", "work"},
                                         Program{"routines_cxx_O0", "routines_cxx_label", "_ZN2ns7Counter6memberEi"},
                                         Program{"routines_cxx_O2", "routines_cxx_label", "_ZN2ns7Counter6memberEi"}),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.file); });

TEST(StrippedProgram, InitRoutineAndArtificialCodeRoutines) {
    DUZ_InitSymbols();
    OpenedImage image(kFixtures + "/routines_c_stripped", false);
    IMG img = image.img();
    ASSERT_TRUE(IMG_Valid(img));
    ExpectSectionsCovered(img);
    // No symbol names the code: ".text" holds one artificial routine; the first routine of
    // ".init" gets the name "_init" and a symbol of its own, and stays artificial.
    EXPECT_EQ(SectionRoutines(IMG_FindSecByName(img, ".text")),
              (std::vector<std::string>{".text 0 " + Hex(SEC_Size(IMG_FindSecByName(img, ".text"))) + " A"}));
    RTN init = IMG_FindRtnByName(img, "_init");
    ASSERT_TRUE(RTN_Valid(init));
    EXPECT_EQ(SEC_Name(RTN_Sec(init)), ".init");
    EXPECT_TRUE(RTN_IsArtificial(init));
    EXPECT_EQ(SYM_Name(RTN_Sym(init)), "_init");
    EXPECT_EQ(IMG_regsym_tail(img), RTN_Sym(init));
    // The procedure linkage table's symbols come from the dynamic tables, which stay.
    EXPECT_EQ(SectionRoutines(IMG_FindSecByName(img, ".plt")).size(), SEC_Size(IMG_FindSecByName(img, ".plt")) / 16);
}

TEST(SizeLimit, SplitAt200000Bytes) {
    DUZ_InitSymbols();
    struct Case {
        const char* section;
        std::vector<std::string> routines;
    };
    const Case cases[] = {
        {".rtn_limits", {"extent_200000 0 30d40", "extent_200001 30d40 30d40", ".rtn_limits 61a80 1 A"}},
        {".rtn_nosyms", {".rtn_nosyms 0 30d40 A", ".rtn_nosyms 30d40 30d40 A", ".rtn_nosyms 61a80 c350 A"}},
        {".rtn_gap", {".rtn_gap 0 10 A", "after_gap 10 1"}},
    };
    OpenedImage image(kFixtures + "/routines_split", false);
    ASSERT_TRUE(IMG_Valid(image.img()));
    ExpectSectionsCovered(image.img());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        SEC sec = IMG_FindSecByName(image.img(), c.section);
        ASSERT_TRUE(SEC_Valid(sec));
        EXPECT_EQ(SectionRoutines(sec), c.routines);
    }
    // The pieces of a split routine are found by address like any routine.
    SEC limits = IMG_FindSecByName(image.img(), ".rtn_limits");
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(SEC_Address(limits) + 400000)), ".rtn_limits");
    EXPECT_EQ(RTN_Name(RTN_FindByAddress(SEC_Address(limits) + 399999)), "extent_200001");
}
