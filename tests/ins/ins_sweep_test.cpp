// Linear sweeps over whole .text sections: instruction counts against objdump, and text and
// targets against a fresh decode at each instruction's real address.
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <set>

#include "ins_test_util.h"
#include "support/run_process.h"

namespace {

const std::string kFixtureDir = INS_FIXTURE_DIR;

// Tallies kept for both the sweep and objdump and compared field by field; failures is only ever
// raised by the sweep, so objdump's count stays 0.
struct Counts {
    size_t instructions = 0, calls = 0, jmps = 0, rets = 0, failures = 0;
};

// objdump's listing of .text: one line per instruction; the mnemonic after known prefixes.
Counts ObjdumpCounts(const std::string& path) {
    Counts c;
    // Words that objdump can print before a mnemonic, skipped so that forms such as "notrack jmp"
    // or "repz ret" still count as jmp or ret.
    const std::set<std::string> prefixes = {"bnd", "notrack", "data16", "cs", "ds", "lock", "rep", "repz", "repnz", "addr32"};
    for (const std::string& line :
         OutputLines(RunProcess({.argv = {INS_OBJDUMP, "-d", "--no-show-raw-insn", "-M", "intel", "-j", ".text", path}}))) {
        unsigned long address;
        char rest[4096];
        // Only instruction lines, "  addr:\tinstruction", give two fields; a symbol line such as
        // "0000000000001139 <main>:" fails at the ':' after the address and is passed by.
        if (sscanf(line.c_str(), " %lx:\t%4095[^\n]", &address, rest) != 2) continue;
        ++c.instructions;
        std::istringstream words(rest);
        std::string w;
        // Stops at the first word that is not a prefix, so w holds the mnemonic; a line of
        // prefixes alone leaves w as a prefix and counts no call, jmp or ret.
        while (words >> w && prefixes.count(w)) {}
        if (w == "call") ++c.calls;
        else if (w == "jmp") ++c.jmps;
        else if (w == "ret") ++c.rets;
    }
    return c;
}

Counts SweepCounts(const TextSection& text) {
    Counts c;
    size_t off = 0;
    while (off < text.bytes.size()) {
        // Clamps the remaining byte count to the UINT32 that DecodeAt takes; below 4 GiB it is
        // just the bytes left.
        UINT32 left = static_cast<UINT32>(std::min<size_t>(text.bytes.size() - off, 0xffffffff));
        INS ins = DecodeAt(text.bytes.data() + off, left, text.address + off);
        // An undecodable byte is stepped over one at a time and counted, so the test's
        // zero-failures check sees each one.
        if (!ins.is_valid()) {
            ++c.failures;
            ++off;
            continue;
        }
        ++c.instructions;
        if (INS_IsCall(ins)) ++c.calls;
        if (INS_IsUJmp(ins)) ++c.jmps;
        if (INS_IsRet(ins)) ++c.rets;
        // Advancing by the decoded length keeps the next decode on an instruction boundary, so the
        // counts line up with objdump's one line per instruction.
        off += INS_size(ins);
        INS_Free(ins);
    }
    return c;
}

TEST(InsSweep, CountsMatchObjdump) {
    // A configured objdump path containing "NOTFOUND" means the tool was not found, so the
    // comparison is skipped rather than failed.
    if (std::string(INS_OBJDUMP).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no objdump";
    for (const char* name : {"ins_fixture", "ins_fixture.o"}) {
        SCOPED_TRACE(name);
        std::string path = kFixtureDir + "/" + name;
        TextSection text = ReadText(path);
        ASSERT_TRUE(text.found);
        Counts ours = SweepCounts(text), theirs = ObjdumpCounts(path);
        // Keeps an empty or nearly empty section from matching objdump trivially.
        EXPECT_GT(ours.instructions, 100u);
        EXPECT_EQ(ours.failures, 0u);
        EXPECT_EQ(ours.instructions, theirs.instructions);
        EXPECT_EQ(ours.calls, theirs.calls);
        EXPECT_EQ(ours.jmps, theirs.jmps);
        EXPECT_EQ(ours.rets, theirs.rets);
    }
}

std::string LibstdcxxPath() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libstdc++") != std::string::npos) *static_cast<std::string*>(out) = name;
            return 0;
        },
        &found);
    return found;
}

// The text kept from the decode equals Capstone's text at the real address, and the targets
// computed from the stored address equal Capstone's (except where it truncates 16-bit ones).
TEST(InsSweep, TextAndTargetsMatchADecodeAtTheAddress) {
    csh h;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &h), CS_ERR_OK);
    ASSERT_EQ(cs_option(h, CS_OPT_DETAIL, CS_OPT_ON), CS_ERR_OK);
    cs_insn* insn = cs_malloc(h);
    std::vector<std::string> files = {kFixtureDir + "/ins_fixture", kFixtureDir + "/ins_fixture.o"};
    // The C++ library the tests run with: a large body of real compiler output.
    if (std::string lib = LibstdcxxPath(); !lib.empty()) files.push_back(lib);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        TextSection text = ReadText(path);
        ASSERT_TRUE(text.found);
        size_t checked = 0, mismatches = 0;
        for (size_t off = 0; off < text.bytes.size();) {
            const UINT8* code = text.bytes.data() + off;
            // 15 bytes is the longest x86 instruction, the same window handed to DecodeAt below.
            size_t size = std::min<size_t>(15, text.bytes.size() - off);
            uint64_t address = text.address + off;
            // Bytes Capstone cannot decode are stepped over unchecked; the advanced code, size and
            // address copies are unused, since off drives the loop.
            if (!cs_disasm_iter(h, &code, &size, &address, insn)) {
                ++off;
                continue;
            }
            INS ins = DecodeAt(text.bytes.data() + off, 15, text.address + off);
            ASSERT_TRUE(ins.is_valid());
            ASSERT_EQ(INS_size(ins), insn->size);
            std::string expected = insn->mnemonic;
            if (insn->op_str[0]) expected += std::string(" ") + insn->op_str;
            const cs_x86& x86 = insn->detail->x86;
            // Capstone truncates the targets of its 16-bit-wide operands.
            bool rel16 = x86.encoding.imm_size == 2 || (x86.op_count > 0 && x86.operands[0].size == 2);
            bool ok = INS_Disassemble(ins) == expected;
            if (INS_IsDirectControlFlow(ins) && !rel16)
                ok = ok && INS_DirectControlFlowTargetIaddr(ins) == static_cast<ADDRINT>(x86.operands[0].imm);
            if (INS_IsIpRelAddr(ins))
                ok = ok && INS_IpRelTargetIaddr(ins) == X86_REL_ADDR(*insn);
            // Every mismatch is counted, but only the first five are reported, to keep output
            // short.
            if (!ok && ++mismatches <= 5)
                ADD_FAILURE() << INS_StringShort(ins) << " vs " << expected;
            ++checked;
            // Equal to our own size by the assertion above, so both decoders stay in step.
            off += insn->size;
            INS_Free(ins);
        }
        EXPECT_GT(checked, 100u);
        EXPECT_EQ(mismatches, 0u);
    }
    cs_free(insn, 1);
    cs_close(&h);
}

}  // namespace
