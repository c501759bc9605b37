// Writes executables whose routines make the instruction fetch place many runs of outside
// instructions, for the benchmarks and the tests:
//
//   fetch_layout_gen outside-chain ROUTINES OUT [RETURNS [RANGES]]
//   fetch_layout_gen random-jumps ROUTINES OUT [SEED]
//
// outside-chain: ROUTINES routines in one code section. Each is RETURNS one-byte returns (its
// symbol's size, the returns and a final jump), followed, up to the next routine, by RANGES
// units of a nop and a two-byte jump to the jump of the unit before; the routine's final jump goes
// to the jump of the last unit. The fetch follows the jumps from the highest unit down, one
// outside range per unit, each placed below the one before it, and then expands the routine's
// size over the nops between them. Defaults: 150000 returns, 3000 units.
//
// random-jumps: ROUTINES routines of random code, each a symbol of 16 to 200 bytes followed by
// up to 600 bytes up to the next routine; the code is drawn from one- to six-byte instructions
// and from jumps, conditional jumps and returns, and the jumps go anywhere in the routine, often
// into the middle of an instruction, so that outside ranges overlap and are placed in every way.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elf/elf_builder.h"

namespace {
constexpr uint64_t kTextAddr = 0x401000;

struct Symbol {
    std::string name;
    uint64_t value, size;
};

// An executable with one code section holding code at kTextAddr and the symbols given.
std::vector<uint8_t> Executable(const std::vector<uint8_t>& code, const std::vector<Symbol>& symbols) {
    ElfBuilder e;
    e.type = ET_EXEC;
    e.entry = kTextAddr;
    std::vector<uint8_t> strtab(1, 0);
    std::vector<uint8_t> symtab(sizeof(Elf64_Sym), 0);
    for (const Symbol& s : symbols) {
        AppendFunctionSymbol(symtab, static_cast<uint32_t>(strtab.size()), s.value, s.size, 1);
        strtab.insert(strtab.end(), s.name.begin(), s.name.end());
        strtab.push_back(0);
    }
    // The code section lands at file offset 0x1000 (its alignment), so one load segment from the
    // start of the file maps it at kTextAddr.
    const uint64_t mapped = 0x1000 + code.size();
    e.phdrs = {LoadSegment(PF_R | PF_X, kTextAddr - 0x1000, 0, mapped, mapped)};
    e.Add({.name = ".text", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = kTextAddr,
           .data = code, .addralign = 0x1000});
    AddSymbolTable(e, symtab, strtab);
    return e.Build();
}

std::vector<uint8_t> OutsideChain(unsigned routines, unsigned returns, unsigned ranges) {
    std::vector<uint8_t> code;
    std::vector<Symbol> symbols;
    for (unsigned r = 0; r < routines; ++r) {
        const uint64_t start = kTextAddr + code.size();
        code.insert(code.end(), returns, 0xc3);
        const size_t jump = code.size();
        code.insert(code.end(), {0xe9, 0, 0, 0, 0});
        symbols.push_back({"chain_" + std::to_string(r), start, code.size() - (start - kTextAddr)});
        // Unit i: nop at u, jump at u + 1 to the jump of unit i - 1 (u - 2); unit 0 jumps back
        // into the routine's returns.
        size_t lastJump = 0;
        for (unsigned i = 0; i < ranges; ++i) {
            code.push_back(0x90);
            lastJump = code.size();
            code.insert(code.end(), {0xeb, 0xfb});
        }
        if (ranges > 0) Put32(code, jump + 1, static_cast<uint32_t>(lastJump - (jump + 5)));
    }
    code.push_back(0xc3);  // the section does not end on a routine's last unit
    return Executable(code, symbols);
}

std::vector<uint8_t> RandomJumps(unsigned routines, uint64_t seed) {
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    auto draw = [&](uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    };
    std::vector<uint8_t> code;
    std::vector<Symbol> symbols;
    for (unsigned r = 0; r < routines; ++r) {
        const size_t start = code.size();
        const size_t size = 16 + draw(185);
        const size_t length = size + draw(601);
        std::vector<size_t> jumps;  // offsets of rel32 fields, filled once the length is known
        while (code.size() - start < length) {
            switch (draw(10)) {
                case 0: code.push_back(0x90); break;                              // nop
                case 1: code.push_back(0xc3); break;                              // ret
                case 2: code.insert(code.end(), {0x04, 0x7f}); break;             // add al, 0x7f
                case 3: code.insert(code.end(), {0xb8, 0xeb, 0x01, 0xc3, 0x74}); break;  // mov eax, imm32
                case 4: code.insert(code.end(), {0x48, 0x8d, 0x40, 0x01}); break; // lea rax, [rax + 1]
                case 5: code.insert(code.end(), {0x74, static_cast<uint8_t>(draw(256))}); break;  // je rel8
                case 6: code.insert(code.end(), {0xeb, static_cast<uint8_t>(draw(256))}); break;  // jmp rel8
                case 7:
                case 8:  // jmp rel32, je rel32
                    if (draw(2)) code.push_back(0xe9); else code.insert(code.end(), {0x0f, 0x84});
                    jumps.push_back(code.size());
                    code.insert(code.end(), 4, 0);
                    break;
                default: code.insert(code.end(), {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}); break;  // nop word
            }
        }
        const size_t end = code.size();
        for (size_t at : jumps) {
            const size_t target = start + draw(end - start);
            Put32(code, at, static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4)));
        }
        symbols.push_back({"random_" + std::to_string(r), kTextAddr + start, size});
    }
    code.push_back(0xc3);
    return Executable(code, symbols);
}

unsigned Number(const char* text) { return static_cast<unsigned>(std::strtoul(text, nullptr, 10)); }
}  // namespace

int main(int argc, char** argv) {
    const std::string layout = argc >= 4 ? argv[1] : "";
    if (layout == "random-jumps")
        return WriteFile(argv[3], RandomJumps(Number(argv[2]), argc > 4 ? Number(argv[4]) : 1)) ? 0 : 1;
    if (layout != "outside-chain") {
        std::fprintf(stderr, "usage: %s outside-chain ROUTINES OUT [RETURNS [RANGES]]\n"
                             "       %s random-jumps ROUTINES OUT [SEED]\n", argv[0], argv[0]);
        return 2;
    }
    const unsigned returns = argc > 4 ? Number(argv[4]) : 150000;
    const unsigned ranges = argc > 5 ? Number(argv[5]) : 3000;
    return WriteFile(argv[3], OutsideChain(Number(argv[2]), returns, ranges)) ? 0 : 1;
}
