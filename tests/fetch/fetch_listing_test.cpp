// Marvolt's listing end to end: the repetition check on a crafted routine, the start fix-up in
// the listing, and whole listings of real programs checked against objdump's boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_model/img.h"
#include "image_model/outside_ranges.h"
#include "support/run_process.h"

namespace {

const std::string kDir = FETCH_FIXTURE_DIR;

struct RunResult {
    int status;
    std::string out;
};

// Runs a program on a whole library or program: a longer time limit than most runs have.
RunResult Run(const std::vector<std::string>& argv) {
    const ProcessResult r = RunProcess({.argv = argv, .limitSeconds = 120});
    return {r.exitCode, r.out};
}

RunResult Marvolt(const std::string& file) { return Run({FETCH_MARVOLT, "-i", file}); }

std::vector<std::string> Programs() {
    std::vector<std::string> files;
    std::stringstream list(FETCH_PROGRAMS);
    std::string item;
    while (std::getline(list, item, ',')) files.push_back(item);
    for (const char* system : {"/bin/true", "/bin/ls", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                               "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
        if (access(system, R_OK) == 0) files.push_back(system);
    return files;
}

TEST(FetchListing, ListBackIntoARunIsReported) {
    RunResult r = Marvolt(kDir + "/fetch_repeat");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("      401000 jne 0x401005\n"
                         "      401002 movabs rax, 0x9090909090909090\n"
                         "      401005 nop\n"
                         "  rtnInternalRangeList.push_back   401000   40100c\n"
                         "***Error - above instruction already appeared in this RTN\n"
                         "  in rtnInternalRangeList   401000   40100c\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("  in rtnInternalRangeList   401000   40100c\n"));  // the listing stops there
}

TEST(FetchListing, CasesListCompletely) {
    RunResult r = Marvolt(kDir + "/fetch_cases");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("***Error"), std::string::npos);
    // fix_next is listed under its old address; its first instruction is 7 bytes on.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("  Rtn: +([0-9a-f]+) fix_next\n +([0-9a-f]+) mov eax, 5\n")))
        << r.out;
    EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16), std::stoull(m[1].str(), nullptr, 16) + 7);
    // Two undecodable gaps in bad_twice: each ends a run, and the run after the first gap is
    // recorded from its own start.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("  Rtn: +([0-9a-f]+) bad_twice\n")));
    const ADDRINT twice = std::stoull(m[1].str(), nullptr, 16);
    auto at = [twice](ADDRINT offset) {
        std::ostringstream hex;
        hex << std::hex << std::setw(8) << twice + offset;
        return hex.str();
    };
    const std::string runs = "    " + at(16) + " nop\n" +
                             "  rtnInternalRangeList.push_back " + at(0) + " " + at(2) + "\n" +
                             "    " + at(17) + " nop\n" +
                             "    " + at(32) + " mov eax, 0xb\n" +
                             "  rtnInternalRangeList.push_back " + at(16) + " " + at(18) + "\n" +
                             "    " + at(37) + " ret\n";
    EXPECT_NE(r.out.find(runs), std::string::npos) << runs << r.out;
}

// A code section that wraps past the top of the address space is cut there: its routines are
// found and listed up to the top, an outside range included, and nothing beyond the top.
TEST(FetchListing, CodePastTheTopIsListedUpToIt) {
    RunResult r = Marvolt(kDir + "/elf_gen/ok_code_past_top");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Section: ffffffffffffff00 .text\n"
                         "  Rtn: ffffffffffffff00 f\n"
                         "    ffffffffffffff00 test edi, edi\n"
                         "    ffffffffffffff02 jne 0xffffffffffffff0a\n"
                         "    ffffffffffffff04 call 0xfffffffffffffff0\n"
                         "    ffffffffffffff09 ret\n"
                         "    ffffffffffffff0a xor eax, eax\n"
                         "    ffffffffffffff0c inc eax\n"
                         "    ffffffffffffff0e ret\n"
                         "  Rtn: fffffffffffffff0 g\n"
                         "    fffffffffffffff0 mov eax, 1\n"
                         "    fffffffffffffff5 nop word ptr [rax + rax]\n"
                         "    fffffffffffffffe ret\n"
                         "Section:        0 .symtab\n"),
              std::string::npos)
        << r.out;
}

TEST(FetchListing, RealProgramsListWithoutRepetition) {
    for (const std::string& file : Programs()) {
        SCOPED_TRACE(file);
        RunResult r = Marvolt(file);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("***Error"), std::string::npos);
        EXPECT_NE(r.out.find("    "), std::string::npos);  // instructions were listed
    }
}

// Instruction boundaries in objdump's listing of the code sections.
std::set<ADDRINT> ObjdumpBoundaries(const std::string& file) {
    std::set<ADDRINT> boundaries;
    RunResult r = Run({"objdump", "-d", "-z", "-w", "--no-show-raw-insn", file});
    std::istringstream lines(r.out);
    std::string line;
    static const std::regex insLine("^ *([0-9a-f]+):\t");
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, insLine)) boundaries.insert(std::stoull(m[1].str(), nullptr, 16));
    return boundaries;
}

TEST(FetchListing, MainRangesFollowObjdumpBoundaries) {
    for (const std::string& file : Programs()) {
        SCOPED_TRACE(file);
        DUZ_InitSymbols();
        const std::set<ADDRINT> boundaries = ObjdumpBoundaries(file);
        ASSERT_FALSE(boundaries.empty());
        IMG img = IMG_Open(file);
        ASSERT_TRUE(IMG_Valid(img));
        size_t checked = 0, off = 0;
        for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
            for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn)) {
                RTN_Open(rtn);
                INS head = RTN_InsHead(rtn);
                const ADDRINT start = OutsideRanges().MainRangeStart();
                const ADDRINT end = OutsideRanges().MainRangeEnd();
                // The main range in address order, up to the first hole: a byte sequence that
                // does not decode makes the sweep resume at the next 16-byte boundary, where
                // objdump resumes one byte on.
                std::map<ADDRINT, UINT64> main;
                for (INS ins = head; INS_Valid(ins); ins = INS_Next(ins))
                    if (INS_Address(ins) >= start && INS_Address(ins) < end) main.emplace(INS_Address(ins), INS_Size(ins));
                ADDRINT expected = start;
                for (const auto& [a, size] : main) {
                    if (a != expected) break;
                    expected = a + size;
                    ++checked;
                    if (!boundaries.count(a)) {
                        ++off;
                        ADD_FAILURE() << RTN_Name(rtn) << ": " << std::hex << a << " is no objdump boundary";
                    }
                }
                RTN_Close(rtn);
            }
        }
        IMG_Close(img);
        EXPECT_GT(checked, 100u);
        EXPECT_EQ(off, 0u);
    }
}

}  // namespace
