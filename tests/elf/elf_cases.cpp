// The malformed and edge-case files of the tests, shared by the unit tests, the file generator
// (for the end-to-end tests) and the fuzzing corpus.
#include <algorithm>
#include <cstring>

#include "elf/elf_builder.h"
#include "elf/elf_layouts.h"

namespace {

// Builds the shared small executable and, when l is given, fills it with the layout, so that
// header offsets can be patched into the returned bytes.
std::vector<uint8_t> Small(bool elf32 = false, ElfBuilder::Layout* l = nullptr) { return SmallExecutable(elf32).Build(l); }

// ELF header field offsets (ELF64 / ELF32).
constexpr uint64_t kType = 16, kMachine = 18;
// e_type and e_machine sit at the same offsets in both classes, but the later fields move, so
// these offsets hold only for ELF64 files; the one ELF32 case that needs a later field uses its
// own offset below.
constexpr uint64_t kPhoff64 = 32, kShoff64 = 40, kEhsize64 = 52, kPhentsize64 = 54, kPhnum64 = 56, kShentsize64 = 58,
                   kShnum64 = 60, kShstrndx64 = 62;
// In the ELF32 header e_shentsize lies at 46, not at 58 as in ELF64.
constexpr uint64_t kShentsize32 = 46;

// Section header field offsets (ELF64).
constexpr uint64_t kShName = 0, kShType = 4, kShOffset = 24, kShSize = 32, kShLink = 40, kShInfo = 44, kShAddralign = 48;

// The added section gets the next header index and the section-name table still comes after it, so
// expected texts that name the new section by index depend on how many sections SmallExecutable
// holds.
std::vector<uint8_t> WithSection(ElfBuilder::Section s) {
    ElfBuilder e = SmallExecutable();
    e.Add(std::move(s));
    return e.Build();
}

// Each requested type becomes its own readable 0x1000-byte header at 0x400000 with file offset 0,
// so only the types differ between headers and a case isolates how the reader treats an unknown or
// missing type.
std::vector<uint8_t> WithPhdrTypes(std::initializer_list<uint32_t> types) {
    ElfBuilder e = SmallExecutable();
    e.phdrs.clear();
    for (uint32_t t : types) {
        Elf64_Phdr p{};
        p.p_type = t;
        p.p_flags = PF_R;
        p.p_vaddr = p.p_paddr = 0x400000;
        p.p_memsz = p.p_filesz = 0x1000;
        e.phdrs.push_back(p);
    }
    return e.Build();
}

// A code section that wraps past the top of the address space: 0x200 bytes at
// 0xffffffffffffff00, of which the first 0xff lie below the top. f (size 10) branches past its
// size into its own range, so an outside range follows its main range there; g runs up to the
// last byte below the top. The one loadable segment wraps as well.
std::vector<uint8_t> CodePastTop() {
    // kTop is 0x100 bytes below 2^64, so the 0x200 bytes of code placed there wrap past the top of
    // the address space.
    constexpr uint64_t kTop = 0xffffffffffffff00ull;
    // The 0xcc filler is int3, so bytes outside f and g still decode as one-byte instructions.
    std::vector<uint8_t> code(0x200, 0xcc);
    // Branch targets: jne ends at offset 4 and its 0x06 displacement reaches offset 0xa, past f's
    // size of 10; call ends at offset 9 and 9 + 0xe7 = 0xf0, where g is placed.
    const std::vector<uint8_t> f = {0x85, 0xff,                    // test edi, edi
                                    0x75, 0x06,                    // jne f+0xa
                                    0xe8, 0xe7, 0x00, 0x00, 0x00,  // call g
                                    0xc3,                          // ret (f's size ends here)
                                    0x31, 0xc0,                    // xor eax, eax
                                    0xff, 0xc0,                    // inc eax
                                    0xc3};                         // ret
    // g spans 0xf0 to 0xff: mov takes 0xf0 to 0xf4, the nop 0xf5 to 0xfd, the first ret is at 0xfe
    // and the final byte at 0xff, which is address 0xffffffffffffffff.
    const std::vector<uint8_t> g = {0xb8, 0x01, 0x00, 0x00, 0x00,                    // mov eax, 1
                                    0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,  // nop (9 bytes)
                                    0xc3,                                            // ret, at the top's last-but-one byte
                                    0xc3};  // the top's last byte: beyond the cut range, never decoded
    std::copy(f.begin(), f.end(), code.begin());
    std::copy(g.begin(), g.end(), code.begin() + 0xf0);

    // A fresh builder defaults to ET_REL, so the type is set to ET_EXEC for the entry point and
    // segment to apply.
    ElfBuilder e;
    e.type = ET_EXEC;
    e.entry = kTop;
    // One segment from file offset 0 covers the whole code in both file and memory, so it wraps
    // together with the section.
    e.phdrs = {LoadSegment(PF_R | PF_X, kTop, 0, code.size(), code.size())};
    const uint32_t textIndex = e.Add({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = kTop, .data = code,
                                      .addralign = 16});
    // Symbols: the null entry, then f and g, global functions of .text.
    std::vector<uint8_t> symbols(sizeof(Elf64_Sym), 0);
    // Name offsets index the string table passed below: 1 is "f" and 3 is "g"; g is given size 0.
    AppendFunctionSymbol(symbols, 1, kTop, 10, textIndex);
    AppendFunctionSymbol(symbols, 3, kTop + 0xf0, 0, textIndex);
    AddSymbolTable(e, symbols, {0, 'f', 0, 'g', 0});
    return e.Build();
}

}  // namespace

std::vector<RefusedCase> RefusedCases() {
    std::vector<RefusedCase> cases;
    // prefixOnly defaults to false, so most cases must match the whole message.
    auto add = [&](std::string name, std::vector<uint8_t> bytes, std::string category, std::string text,
                   bool prefixOnly = false) {
        cases.push_back({std::move(name), std::move(bytes), std::move(category), std::move(text), prefixOnly});
    };
    // These texts are shared by several cases that the reader refuses at the same check.
    const std::string ident = "@ : Not loaded since it has incorrect ELF identification.\n";
    const std::string machine = "@ : Not loaded. Image is not for the x86-64 architecture.\n";
    const std::string sizes = "@ : Not loaded since one of its ELF headers has an unexpected size.\n";

    add("empty", {}, "WARNING", "Input executable @ is empty\n");
    add("not_elf", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, "WARNING", ident);
    add("three_bytes", {0x7f, 'E', 'L'}, "WARNING", ident);
    {
        std::vector<uint8_t> b = Small();
        // Cutting to 40 bytes keeps a valid identification but leaves less than the 64-byte ELF64
        // header.
        b.resize(40);
        add("truncated_header", b, "WARNING", "@ : Not loaded since its ELF header lies outside the file.\n");
    }
    {
        std::vector<uint8_t> b = Small();
        // EM_386 is written at the same offset in both classes, so each class is refused for its
        // machine alone.
        Put16(b, kMachine, EM_386);
        add("machine_386", b, "WARNING", machine);
        std::vector<uint8_t> c = Small(true);
        Put16(c, kMachine, EM_386);
        add("machine_386_elf32", c, "WARNING", machine);
    }
    {
        std::vector<uint8_t> b = Small();
        // Each case writes the other class's size (40 and 64 for section headers, 52 for the ELF
        // header, 32 for program headers), so the check must use the file's own class.
        Put16(b, kShentsize64, 40);
        add("elf64_shentsize_40", b, "WARNING", sizes);
        std::vector<uint8_t> c = Small(true);
        Put16(c, kShentsize32, 64);
        add("elf32_shentsize_64", c, "WARNING", sizes);
        std::vector<uint8_t> d = Small();
        Put16(d, kEhsize64, 52);
        add("elf64_ehsize_52", d, "WARNING", sizes);
        std::vector<uint8_t> f = Small();
        Put16(f, kPhentsize64, 32);
        add("elf64_phentsize_32", f, "WARNING", sizes);
    }
    {
        ElfBuilder::Layout l;
        std::vector<uint8_t> b = Small(false, &l);
        // The built table has type SHT_STRTAB (3); the message reports the new type 1.
        Put32(b, l.ShdrField(l.shstrndx, kShType, false), SHT_PROGBITS);
        add("shstrtab_progbits", b, "IMAGE", "Invalid string table section type or name, type = 1 name = .shstrtab\n");
        std::vector<uint8_t> c = Small(false, &l);
        Put32(c, l.ShdrField(l.shstrndx, kShName, false), 1);  // the name of section 1, ".text"
        add("shstrtab_named_text", c, "IMAGE", "Invalid string table section type or name, type = 3 name = .text\n");
    }
    {
        ElfBuilder::Layout l;
        std::vector<uint8_t> b = Small(false, &l);
        // The table would start 8 bytes past the end of the file.
        Put64(b, kShoff64, b.size() + 8);
        add("shoff_beyond_file", b, "WARNING", "@ : Not loaded since its section header table lies outside the file.\n");
        std::vector<uint8_t> c = Small(false, &l);
        // 1000 section headers need far more bytes than this small file holds.
        Put16(c, kShnum64, 1000);
        add("shnum_beyond_file", c, "WARNING", "@ : Not loaded since its section header table lies outside the file.\n");
        std::vector<uint8_t> d = Small(false, &l);
        // Index 60 is past the section count of this small file.
        Put16(d, kShstrndx64, 60);
        add("shstrndx_out_of_range", d, "WARNING", "@ : Not loaded since its section-name table index is out of range.\n");
        // e_shstrndx equal to e_shnum names the entry just past the table, which ends the file at
        // a page boundary: nothing of the file lies there.
        std::vector<uint8_t> e = Small(false, &l);
        // Example: a table ending at 5000 gets (4096 - 904) % 4096 = 3192 bytes of padding before
        // it, so the file ends at 8192; an end already on a page boundary gets none.
        const uint64_t tableEnd = e.size();
        const uint64_t padding = (4096 - tableEnd % 4096) % 4096;
        // The padding goes before the table, so e_shoff must be moved by the same amount.
        e.insert(e.begin() + static_cast<long>(l.shoff), padding, 0);
        Put64(e, kShoff64, l.shoff + padding);
        // The section-name table is the last entry, so its index plus one equals e_shnum.
        Put16(e, kShstrndx64, static_cast<uint16_t>(l.shstrndx + 1));
        add("shstrndx_is_shnum", e, "WARNING", "@ : Not loaded since its section-name table index is out of range.\n");
        std::vector<uint8_t> f = Small(false, &l);
        // Eight bytes before the end leave no room for even one 56-byte program header.
        Put64(f, kPhoff64, f.size() - 8);
        add("phdrs_beyond_file", f, "WARNING", "@ : Not loaded since its program header table lies outside the file.\n");
        std::vector<uint8_t> g = Small(false, &l);
        // Section 1's offset is set two bytes before the end of the file, so its bytes are meant
        // to run past the end.
        Put64(g, l.ShdrField(1, kShOffset, false), g.size() - 2);
        add("section_offset_beyond_file", g, "WARNING", "@ : Not loaded since section 1 lies outside the file.\n");
        std::vector<uint8_t> h = Small(false, &l);
        // With a size of 2^64 - 5, offset plus size wraps past 2^64 for any offset of 5 or more,
        // so a plain sum would not show the section running past the file.
        Put64(h, l.ShdrField(2, kShSize, false), ~uint64_t(0) - 4);
        add("section_size_beyond_file", h, "WARNING", "@ : Not loaded since section 2 lies outside the file.\n");
        std::vector<uint8_t> i = Small(false, &l);
        // 0x10000 is past the end of this small section-name table.
        Put32(i, l.ShdrField(3, kShName, false), 0x10000);
        add("section_name_beyond_table", i, "WARNING",
            "@ : Not loaded since the name of section 3 lies outside the section-name table.\n");
        std::vector<uint8_t> j = Small(false, &l);
        // The table starts exactly at the end of the file.
        Put64(j, l.ShdrField(l.shstrndx, kShOffset, false), j.size());
        add("shstrtab_beyond_file", j, "WARNING", "@ : Not loaded since its section-name table lies outside the file.\n");
        // The same table one byte further on.
        std::vector<uint8_t> k = Small(false, &l);
        // One zero byte inserted before the table shifts it off the alignment it was built with;
        // e_shoff is moved to match.
        k.insert(k.begin() + static_cast<long>(l.shoff), 0);
        Put64(k, kShoff64, l.shoff + 1);
        add("shdrs_misaligned", k, "WARNING", "@ : Not loaded since its section header table is misaligned.\n");
        // Extended numbering, which the reader does not take: a section count of 0 with the
        // count in section 0's sh_size, a section-name table index of SHN_XINDEX with the index
        // in its sh_link, both, and a program-header count of PN_XNUM with the count in its
        // sh_info (65,535 entries, which this file does not hold).
        std::vector<uint8_t> count = Small(false, &l);
        // Section 0's sh_size holds the real count, which is the section-name table's index plus
        // one since that table is last.
        Put64(count, l.ShdrField(0, kShSize, false), l.shstrndx + 1);
        Put16(count, kShnum64, 0);
        add("extended_section_count", count, "WARNING", "@ : Not loaded since its section-name table index is out of range.\n");
        std::vector<uint8_t> index = Small(false, &l);
        Put32(index, l.ShdrField(0, kShLink, false), l.shstrndx);
        Put16(index, kShstrndx64, SHN_XINDEX);
        add("extended_shstrndx", index, "WARNING", "@ : Not loaded since its section-name table index is out of range.\n");
        // Starts from the count case, so both extended fields are set together.
        std::vector<uint8_t> both = count;
        Put32(both, l.ShdrField(0, kShLink, false), l.shstrndx);
        Put16(both, kShstrndx64, SHN_XINDEX);
        add("extended_section_numbering", both, "WARNING",
            "@ : Not loaded since its section-name table index is out of range.\n");
        std::vector<uint8_t> phnum = Small(false, &l);
        Put32(phnum, l.ShdrField(0, kShInfo, false), 2);
        Put16(phnum, kPhnum64, PN_XNUM);
        add("extended_phnum", phnum, "WARNING", "@ : Not loaded since its program header table lies outside the file.\n");
    }
    {
        // 1,000 sections whose names all point at one string of 25,000 bytes: 25 MB of names,
        // beyond four times the section-name table plus 16 MiB.
        const std::vector<uint8_t> b = SectionLayout("long-name", 1000);
        // The layout's own header values are read back from its bytes, so the expected limit
        // follows the table size that LongName actually built.
        uint64_t shoff = 0, tableSize = 0;
        uint16_t shstrndx = 0;
        std::memcpy(&shoff, b.data() + kShoff64, sizeof shoff);
        std::memcpy(&shstrndx, b.data() + kShstrndx64, sizeof shstrndx);
        std::memcpy(&tableSize, b.data() + shoff + shstrndx * sizeof(Elf64_Shdr) + kShSize, sizeof tableSize);
        // The limit in the message is four times the section-name table size plus 16 MiB, the same
        // formula used here.
        add("section_names_sharing_one_long_string", b, "WARNING",
            "@ : Not loaded since its section names take more than " + std::to_string(4 * tableSize + (16 << 20)) +
                " bytes.\n");
    }
    {
        std::vector<uint8_t> b = Small();
        // ET_CORE is outside the three types the reader's assertion accepts.
        Put16(b, kType, ET_CORE);
        add("type_core", b, "WARNING", "assertion failed: e_type == ET_REL || e_type == ET_EXEC || e_type == ET_DYN\n");
    }
    add("phdr_shlib", WithPhdrTypes({PT_LOAD, PT_SHLIB}), "WARNING", "unknown prog header type 0x5\n");
    add("phdr_type_8", WithPhdrTypes({PT_LOAD, 8}), "WARNING", "unknown prog header type 0x8\n");
    // Here the unknown type comes before the loadable segment, so the check does not depend on
    // order.
    add("phdr_type_0x80000000", WithPhdrTypes({0x80000000u, PT_LOAD}), "WARNING", "unknown prog header type 0x80000000\n");
    // Both segment types are known, but neither is loadable.
    add("phdr_no_load", WithPhdrTypes({PT_NOTE, PT_GNU_STACK}), "WARNING", "No PT_LOAD segments were found");

    // These cases set prefixOnly, since only the start of the message is matched.
    add("section_group", WithSection({.name = ".group", .type = SHT_GROUP, .data = {1, 0, 0, 0}, .entsize = 4}), "WARNING",
        "unknown section type 0x11 for section 5 .group", true);
    add("section_symtab_shndx", WithSection({.name = ".symtab_shndx", .type = SHT_SYMTAB_SHNDX, .entsize = 4}),
        "WARNING", "unknown section type 0x12 for section 5 .symtab_shndx", true);
    add("section_type_12", WithSection({.name = ".x", .type = 12}), "WARNING", "unknown section type 0xc for section 5 .x",
        true);
    add("section_llvm_addrsig", WithSection({.name = ".llvm_addrsig", .type = 0x6fff4c03}), "WARNING",
        "unknown section type 0x6fff4c03 for section 5 .llvm_addrsig", true);
    // Symbol entries are 24 bytes in ELF64; 16 is refused.
    add("symtab_entsize", WithSection({.name = ".symtab", .type = SHT_SYMTAB, .data = std::vector<uint8_t>(48), .entsize = 16}),
        "WARNING", "assertion failed: shs[i].sh_entsize == sizeof(SYMREC)\n");
    add("symtab_alloc", WithSection({.name = ".symtab", .type = SHT_SYMTAB, .flags = SHF_ALLOC, .entsize = 24}), "WARNING",
        "assertion failed: !(shs[i].sh_flags & SHF_ALLOC)\n");
    // SHT_STRTAB with a name the reader does not expect for a string table.
    add("strtab_strange_name", WithSection({.name = ".foo", .type = SHT_STRTAB, .data = {0}}), "WARNING",
        "strange section type for .foo\n");
    add("dynstr_not_alloc", WithSection({.name = ".dynstr", .type = SHT_STRTAB, .data = {0}}), "WARNING",
        "assertion failed: shs[i].sh_flags & SHF_ALLOC\n");
    {
        // The null entry at index 0 must be empty and unaligned.
        ElfBuilder::Layout l;
        std::vector<uint8_t> b = Small(false, &l);
        // The built null entry has size 0 and alignment 0; each case breaks one of them.
        Put64(b, l.ShdrField(0, kShSize, false), 1);
        add("null_with_size", b, "WARNING", "assertion failed: shs[i].sh_size == 0\n");
        std::vector<uint8_t> c = Small(false, &l);
        Put64(c, l.ShdrField(0, kShAddralign, false), 1);
        add("null_aligned", c, "WARNING", "assertion failed: shs[i].sh_addralign == 0\n");
    }
    {
        // An x32 file's SHT_REL entries are 8 bytes; the ELF64 size is refused there.
        ElfBuilder e = SmallExecutable(true);
        // 24 is the ELF64 relocation entry size, written into an ELF32 file.
        e.Add({.name = ".rel.x", .type = SHT_REL, .data = std::vector<uint8_t>(24), .entsize = 24});
        add("rel_entsize_24_elf32", e.Build(), "WARNING", "assertion failed: shs[i].sh_entsize == sizeof(RELREC)\n");
    }
    // A second SHT_NULL entry, after index 0, trips the index assertion.
    add("null_not_first", WithSection({.name = "", .type = SHT_NULL, .addralign = 0}), "WARNING",
        "assertion failed: i == 0\n");
    add("hash_writable", WithSection({.name = ".hash", .type = SHT_HASH, .flags = SHF_ALLOC | SHF_WRITE, .addr = 0x400100}),
        "WARNING", "assertion failed: !(shs[i].sh_flags & SHF_WRITE)\n");
    add("dynamic_misnamed", WithSection({.name = ".dyn", .type = SHT_DYNAMIC, .flags = SHF_ALLOC, .entsize = 16}),
        "WARNING", "assertion failed: name == \".dynamic\"\n");
    // The relocation section's address is meant to lie outside the executable segment it must fall
    // in.
    add("rel_outside_text", WithSection({.name = ".rel.dyn", .type = SHT_REL, .flags = SHF_ALLOC, .addr = 0x600000, .entsize = 24}),
        "WARNING", "assertion failed: seg_vaddr_i <= shs[i].sh_addr && shs[i].sh_addr < seg_vaddr_i + seg_vsize_i\n");
    // 16 matches no relocation entry size of ELF64.
    add("rel_entsize_16", WithSection({.name = ".rel.x", .type = SHT_REL, .entsize = 16}), "WARNING",
        "assertion failed: shs[i].sh_entsize == sizeof(RELREC)\n");
    add("dynsym_writable", WithSection({.name = ".dynsym", .type = SHT_DYNSYM, .flags = SHF_ALLOC | SHF_WRITE, .entsize = 24}),
        "WARNING", "assertion failed: !(shs[i].sh_flags & SHF_WRITE)\n");
    add("dynsym_not_alloc", WithSection({.name = ".dynsym", .type = SHT_DYNSYM, .entsize = 24}), "WARNING",
        "assertion failed: shs[i].sh_flags & SHF_ALLOC\n");
    add("hash_not_alloc", WithSection({.name = ".hash", .type = SHT_HASH}), "WARNING",
        "assertion failed: shs[i].sh_flags & SHF_ALLOC\n");
    add("dynamic_not_alloc", WithSection({.name = ".dynamic", .type = SHT_DYNAMIC, .entsize = 16}), "WARNING",
        "assertion failed: shs[i].sh_flags & SHF_ALLOC\n");
    // The matched text is only the section name the reader reports.
    add("gnu_hash_not_alloc", WithSection({.name = ".gnu.hash", .type = SHT_GNU_HASH}), "WARNING", "Sec name .gnu.hash\n");
    return cases;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> AcceptedCases() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // No program headers and the default ET_REL type; 0x123456789a needs ten hexadecimal digits.
    ElfBuilder wide;
    wide.Add({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = 0x1000, .data = {0xc3}});
    wide.Add({.name = ".wide", .flags = SHF_ALLOC, .addr = 0x123456789a, .data = {1, 2, 3, 4}});
    files.emplace_back("wide_addresses", wide.Build());
    files.emplace_back("small_exec", SmallExecutable().Build());
    files.emplace_back("small_exec_elf32", SmallExecutable(true).Build());
    ElfBuilder relr = SmallExecutable();
    // 19 is the SHT_RELR type value; in RELR an even entry (0x600000) is an address and an odd one
    // (3) a bitmap of the words after it.
    relr.Add({.name = ".relr.dyn", .type = 19, .flags = SHF_ALLOC, .addr = 0x400800, .data = Bytes64({0x600000, 3}),
              .entsize = 8, .addralign = 8});
    // The same type without SHF_ALLOC, so the reader must accept relative relocations outside any
    // loaded part too.
    relr.Add({.name = ".relr.x", .type = 19, .data = Bytes64({0x600000}), .entsize = 8, .addralign = 8});
    files.emplace_back("relr", relr.Build());
    // Code with a byte that does not decode: the fetch resumes further on, so the routine's
    // instruction list has two runs.
    ElfBuilder hole = SmallExecutable();
    // The byte 0x06 at offset 2 is invalid in 64-bit mode; the bytes after it are nops, then mov
    // rax, rdi and ret, 20 bytes in all.
    hole.sections[0].data = {0x90, 0x90, 0x06, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                             0x90, 0x90, 0x90, 0x90, 0x48, 0x89, 0xf8, 0xc3};
    files.emplace_back("decode_hole", hole.Build());
    files.emplace_back("code_past_top", CodePastTop());
    return files;
}
