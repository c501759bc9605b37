/*
 * Builds small ELF files in memory for tests and writes them out. Build lays the parts out in file
 * order: the ELF header's space, the program headers, each section's data at its alignment, the
 * section-name table, then the section headers. The ELF header is written last, once every offset
 * is known. Header 0 is the null section, the caller's sections follow as 1 to n, and the name
 * table is n+1. The helpers above Build make segments, symbol entries and note bytes for the
 * caller to put into an ElfBuilder.
 */
#include "elf/elf_builder.h"

#include <cstring>
#include <fstream>

namespace {
void Align(std::vector<uint8_t>& b, uint64_t a) {
    // An alignment of 0 is taken as 1, which also keeps the modulo below from dividing by zero.
    if (a < 1) a = 1;
    while (b.size() % a) b.push_back(0);
}
template <class T>
void PutStruct(std::vector<uint8_t>& b, uint64_t off, const T& v) {
    // A write past the end first grows the buffer with zeros; a write inside it overwrites bytes
    // in place.
    if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T));
    std::memcpy(b.data() + off, &v, sizeof(T));
}
}  // namespace

void Put16(std::vector<uint8_t>& b, uint64_t off, uint16_t v) { PutStruct(b, off, v); }
void Put32(std::vector<uint8_t>& b, uint64_t off, uint32_t v) { PutStruct(b, off, v); }
void Put64(std::vector<uint8_t>& b, uint64_t off, uint64_t v) { PutStruct(b, off, v); }

std::vector<uint8_t> Bytes32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    // Each word is appended at the current end in host byte order, so {1, 2} gives 8 bytes.
    for (uint32_t w : words) Put32(b, b.size(), w);
    return b;
}
std::vector<uint8_t> Bytes64(std::initializer_list<uint64_t> words) {
    std::vector<uint8_t> b;
    for (uint64_t w : words) Put64(b, b.size(), w);
    return b;
}

std::vector<uint8_t> GnuPropertyNote(uint32_t featureBits) {
    // namesz 4, descsz 16, NT_GNU_PROPERTY_TYPE_0, "GNU\0", then one property:
    // pr_type GNU_PROPERTY_X86_FEATURE_1_AND, pr_datasz 4, the bits, padding to 8.
    return Bytes32({4, 16, 5, 0x00554e47, 0xc0000002, 4, featureBits, 0});
}

// The physical address is set equal to the virtual one, and the alignment is always one 4 KiB
// page.
Elf64_Phdr LoadSegment(uint32_t flags, uint64_t vaddr, uint64_t offset, uint64_t filesz, uint64_t memsz) {
    Elf64_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_flags = flags;
    p.p_offset = offset;
    p.p_vaddr = p.p_paddr = vaddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_align = 0x1000;
    return p;
}

// Always appends a 64-bit entry for a global function, whatever class the builder later writes.
void AppendFunctionSymbol(std::vector<uint8_t>& entries, uint32_t name, uint64_t value, uint64_t size, uint32_t section) {
    Elf64_Sym sym{};
    sym.st_name = name;
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = static_cast<uint16_t>(section);
    sym.st_value = value;
    sym.st_size = size;
    const auto* raw = reinterpret_cast<const uint8_t*>(&sym);
    entries.insert(entries.end(), raw, raw + sizeof sym);
}

// The string table is added second so that its returned index can be stored in the symbol table's
// link. The index is that of a section header, so symtab - 1 is its place in sections because
// header 0 is the null section. An info of 1 marks only entry 0 as local.
void AddSymbolTable(ElfBuilder& e, std::vector<uint8_t> entries, std::vector<uint8_t> names) {
    const uint32_t symtab = e.Add({.name = ".symtab", .type = SHT_SYMTAB, .data = std::move(entries),
                                   .entsize = sizeof(Elf64_Sym), .addralign = 8, .info = 1});
    e.sections[symtab - 1].link = e.Add({.name = ".strtab", .type = SHT_STRTAB, .data = std::move(names)});
}

// Truncates any existing file; the result is false when the open or the write failed.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ElfBuilder::Build(Layout* layout) const {
    Layout l;
    std::vector<uint8_t> b;
    const uint64_t ehsize = elf32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr);
    const uint64_t phentsize = elf32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    const uint64_t shentsize = elf32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
    b.resize(ehsize);

    if (!phdrs.empty()) {
        // A nonzero phoffOverride replaces the default place right after the ELF header, and the
        // resize fills any gap with zeros.
        l.phoff = phoffOverride ? phoffOverride : ehsize;
        if (b.size() < l.phoff) b.resize(l.phoff);
        for (size_t i = 0; i < phdrs.size(); ++i) {
            const Elf64_Phdr& p = phdrs[i];
            uint64_t off = l.phoff + i * phentsize;
            if (elf32) {
                // The 64-bit fields are narrowed by cast, so values above 32 bits are truncated in
                // a 32-bit file.
                Elf32_Phdr q{p.p_type, static_cast<Elf32_Off>(p.p_offset), static_cast<Elf32_Addr>(p.p_vaddr),
                             static_cast<Elf32_Addr>(p.p_paddr), static_cast<Elf32_Word>(p.p_filesz),
                             static_cast<Elf32_Word>(p.p_memsz), p.p_flags, static_cast<Elf32_Word>(p.p_align)};
                PutStruct(b, off, q);
            } else {
                PutStruct(b, off, p);
            }
        }
    }

    // Section-name table: "", then every name, then ".shstrtab".
    std::vector<uint8_t> names(1, 0);
    // nameOff[i] is the offset of sections[i]'s name, and its last entry is the offset of
    // ".shstrtab".
    std::vector<uint32_t> nameOff;
    auto addName = [&](const std::string& n) {
        nameOff.push_back(static_cast<uint32_t>(names.size()));
        names.insert(names.end(), n.begin(), n.end());
        names.push_back(0);
    };
    for (const Section& s : sections) addName(s.name);
    addName(".shstrtab");

    // secOffset[0] stands for the null section, secOffset[i + 1] for sections[i], and the final
    // entry for the name table. With two sections it holds four offsets.
    l.secOffset.push_back(0);
    for (const Section& s : sections) {
        Align(b, s.addralign ? s.addralign : 1);
        l.secOffset.push_back(b.size());
        // A NOBITS section takes no file bytes, yet it still gets an offset, which equals that of
        // the next part.
        if (s.type != SHT_NOBITS) b.insert(b.end(), s.data.begin(), s.data.end());
    }
    l.secOffset.push_back(b.size());
    b.insert(b.end(), names.begin(), names.end());
    // With n sections the name table gets index n + 1 and the file holds n + 2 headers.
    l.shstrndx = static_cast<uint32_t>(sections.size() + 1);

    Align(b, 8);
    l.shoff = b.size();
    const uint32_t shnum = static_cast<uint32_t>(sections.size() + 2);
    auto putShdr = [&](uint32_t i, const Elf64_Shdr& s) {
        uint64_t off = l.shoff + i * shentsize;
        if (elf32) {
            Elf32_Shdr q{s.sh_name, s.sh_type, static_cast<Elf32_Word>(s.sh_flags), static_cast<Elf32_Addr>(s.sh_addr),
                         static_cast<Elf32_Off>(s.sh_offset), static_cast<Elf32_Word>(s.sh_size), s.sh_link, s.sh_info,
                         static_cast<Elf32_Word>(s.sh_addralign), static_cast<Elf32_Word>(s.sh_entsize)};
            PutStruct(b, off, q);
        } else {
            PutStruct(b, off, s);
        }
    };
    putShdr(0, Elf64_Shdr{});
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        Elf64_Shdr h{};
        h.sh_name = nameOff[i];
        h.sh_type = s.type;
        h.sh_flags = s.flags;
        h.sh_addr = s.addr;
        h.sh_offset = l.secOffset[i + 1];
        // A NOBITS section's size comes from nobitsSize, since it has no data to measure.
        h.sh_size = s.type == SHT_NOBITS ? s.nobitsSize : s.data.size();
        h.sh_link = s.link;
        h.sh_info = s.info;
        h.sh_addralign = s.addralign;
        h.sh_entsize = s.entsize;
        putShdr(static_cast<uint32_t>(i + 1), h);
    }
    Elf64_Shdr strtab{};
    strtab.sh_name = nameOff.back();
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = l.secOffset.back();
    strtab.sh_size = names.size();
    strtab.sh_addralign = 1;
    putShdr(l.shstrndx, strtab);

    // ELF header.
    uint8_t ident[EI_NIDENT] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3,
                                static_cast<uint8_t>(eiClass ? eiClass : (elf32 ? ELFCLASS32 : ELFCLASS64)),
                                ELFDATA2LSB, EV_CURRENT};
    // The header overwrites the zeros reserved at the start, and a nonzero eiClass lets the
    // identifying class differ from the layout that was used.
    if (elf32) {
        Elf32_Ehdr e{};
        std::memcpy(e.e_ident, ident, EI_NIDENT);
        e.e_type = type;
        e.e_machine = machine;
        e.e_version = EV_CURRENT;
        e.e_entry = static_cast<Elf32_Addr>(entry);
        e.e_phoff = static_cast<Elf32_Off>(l.phoff);
        e.e_shoff = static_cast<Elf32_Off>(l.shoff);
        e.e_ehsize = sizeof(Elf32_Ehdr);
        e.e_phentsize = phdrs.empty() ? 0 : sizeof(Elf32_Phdr);
        e.e_phnum = static_cast<uint16_t>(phdrs.size());
        e.e_shentsize = sizeof(Elf32_Shdr);
        e.e_shnum = static_cast<uint16_t>(shnum);
        e.e_shstrndx = static_cast<uint16_t>(l.shstrndx);
        PutStruct(b, 0, e);
    } else {
        Elf64_Ehdr e{};
        std::memcpy(e.e_ident, ident, EI_NIDENT);
        e.e_type = type;
        e.e_machine = machine;
        e.e_version = EV_CURRENT;
        e.e_entry = entry;
        e.e_phoff = l.phoff;
        e.e_shoff = l.shoff;
        e.e_ehsize = sizeof(Elf64_Ehdr);
        e.e_phentsize = phdrs.empty() ? 0 : sizeof(Elf64_Phdr);
        e.e_phnum = static_cast<uint16_t>(phdrs.size());
        e.e_shentsize = sizeof(Elf64_Shdr);
        e.e_shnum = static_cast<uint16_t>(shnum);
        e.e_shstrndx = static_cast<uint16_t>(l.shstrndx);
        PutStruct(b, 0, e);
    }
    if (layout) *layout = l;
    return b;
}

// The .text bytes start at the entry address 0x401000. In the second segment, the 0x10 file bytes
// of .data plus the 0xf0 of .bss make its memsz of 0x100, starting at 0x600000.
ElfBuilder SmallExecutable(bool elf32) {
    ElfBuilder e;
    e.elf32 = elf32;
    e.type = ET_EXEC;
    e.entry = 0x401000;
    e.phdrs = {LoadSegment(PF_R | PF_X, 0x400000, 0, 0x2000, 0x2000), LoadSegment(PF_R | PF_W, 0x600000, 0, 0x10, 0x100)};
    e.Add({.name = ".text", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = 0x401000,
           .data = {0x55, 0x48, 0x89, 0xe5, 0x5d, 0xc3}, .addralign = 16});
    e.Add({.name = ".data", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_WRITE, .addr = 0x600000,
           .data = std::vector<uint8_t>(16, 1), .addralign = 8});
    e.Add({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .addr = 0x600010, .addralign = 8,
           .nobitsSize = 0xf0});
    e.Add({.name = ".comment", .type = SHT_PROGBITS, .data = {'x', 0}});
    return e;
}
