// Speed of the instruction layer on the .text of an ELF file, as a listing uses it: decode a
// routine-sized run of instructions into a block, produce every instruction's text, free them.
// With --check, every text and target is also compared with a decode at the real address.
//   ins_bench FILE [--check]
#include <capstone/capstone.h>

#include <chrono>
#include <cstdio>

#include "duz/knob.h"
#include "../ins_test_util.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ins_bench FILE [--check]\n");
        return 1;
    }
    // DUZ_Init is given an argument list holding only the program name, so FILE and --check are
    // not passed to it; a nonzero return ends the run with status 1.
    char* kitArgv[] = {argv[0], nullptr};
    if (DUZ_Init(1, kitArgv)) return 1;
    // Only the second argument is looked at, and it must be exactly --check; any other text there
    // runs without the comparison.
    const bool check = argc > 2 && std::string(argv[2]) == "--check";
    TextSection text = ReadText(argv[1]);
    if (!text.found) {
        std::fprintf(stderr, "no .text in %s\n", argv[1]);
        return 1;
    }
    csh h;
    cs_open(CS_ARCH_X86, CS_MODE_64, &h);
    // Detail is turned on because the check reads the immediate size, the operand size and
    // X86_REL_ADDR from insn->detail; the one cs_insn from cs_malloc is reused by every
    // cs_disasm_iter call.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = cs_malloc(h);

    size_t count = 0, failures = 0, textBytes = 0, mismatches = 0;
    const auto start = std::chrono::steady_clock::now();
    BBL bbl = BBL_Alloc();
    for (size_t off = 0; off < text.bytes.size();) {
        const UINT8* p = text.bytes.data() + off;
        INS ins = INS_Alloc();
        // Up to 15 bytes are offered at each offset; on failure the record is freed, the byte
        // counts as undecodable, and the scan resumes one byte later.
        if (!ClientInt()->INS_InitOriginalIns(ins, p, 15, nullptr)) {
            INS_Free(ins);
            ++failures;
            ++off;
            continue;
        }
        INS_SetAddress(ins, text.address + off);
        INS_Append(ins, bbl);
        off += INS_size(ins);
        // Texts are produced and the block emptied only after every 2000th instruction or at the
        // end of .text, so 4500 instructions give passes of 2000, 2000 and 500.
        if (++count % 2000 != 0 && off < text.bytes.size()) continue;
        for (INS i = BBL_ins_head(bbl); i.is_valid(); i = INS_next(i)) {
            std::string s = INS_Disassemble(i);
            textBytes += s.size();
            if (!check) continue;
            UINT8 bytes[15];
            const UINT8* code = bytes;
            size_t size = INS_CopyBytes(i, bytes);
            uint64_t address = INS_address(i);
            // Capstone decodes the instruction's own copied bytes at its real address, so its text
            // and targets line up with the block's.
            cs_disasm_iter(h, &code, &size, &address, insn);
            std::string expected = insn->mnemonic;
            if (insn->op_str[0]) expected += std::string(" ") + insn->op_str;
            // A 16-bit immediate or first operand marks the forms whose target capstone truncates
            // to 16 bits, so only the text is compared for those.
            const bool rel16 = insn->detail->x86.encoding.imm_size == 2 || insn->detail->x86.operands[0].size == 2;
            bool ok = s == expected;
            if (INS_IsDirectControlFlow(i) && !rel16)
                ok = ok && INS_DirectControlFlowTargetIaddr(i) == static_cast<ADDRINT>(insn->detail->x86.operands[0].imm);
            if (INS_IsIpRelAddr(i)) ok = ok && INS_IpRelTargetIaddr(i) == X86_REL_ADDR(*insn);
            // Every mismatch is counted, but only the first 10 are printed.
            if (!ok && ++mismatches <= 10) std::printf("mismatch: %s | %s\n", INS_StringShort(i).c_str(), expected.c_str());
        }
        BBL_DeleteIns(bbl);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu instructions (%zu undecodable bytes), %zu bytes of text, %.3f s, %.2f M instructions/s%s\n",
                count, failures, textBytes, seconds, count / seconds / 1e6,
                check ? (", " + std::to_string(mismatches) + " mismatches").c_str() : "");
    BBL_Free(bbl);
    cs_free(insn, 1);
    cs_close(&h);
    // Only mismatches make the exit status nonzero; undecodable bytes do not.
    return mismatches == 0 ? 0 : 1;
}
