// Writes small ELF files for the symbol-table tests: well-formed images with hand-picked symbol
// tables and procedure linkage tables, and images whose tables are broken in one way each.
// Usage: syms_elfgen OUTDIR   (one file per case, named after the case)
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Grows the buffer with zero bytes when the value would end past it, then copies the value's
// in-memory bytes; a write inside the buffer overwrites what is there, which is how Build fills
// the file header last.
template <class T>
void Put(Bytes& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
void Append(Bytes& b, T v) { Put(b, b.size(), v); }

// One section before layout; the aggregate initialisers in Standard and Image rely on this field
// order (name, type, flags, addr, data, link, info, entsize).
struct Section {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    uint64_t flags = 0;
    uint64_t addr = 0;
    Bytes data;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
};

// A symbol table and its string table, built entry by entry; index 0 is the null entry.
struct SymSpec {
    std::string name;
    uint8_t type = STT_FUNC;
    uint8_t bind = STB_GLOBAL;
    // Defaults to section 1, the ".text" of the standard image.
    uint16_t shndx = 1;
    uint64_t value = 0;
    uint64_t size = 0;
    std::optional<uint32_t> nameOffset;  // forces st_name
};

// Holds the symbols, the string table and each symbol's st_name side by side, so syms[i] and
// offsets[i] always describe the same entry.
struct SymTable {
    std::vector<SymSpec> syms{SymSpec{"", STT_NOTYPE, STB_LOCAL, 0, 0, 0, 0u}};
    // The string table starts with one NUL, so offset 0 is the empty name that the null entry
    // uses.
    Bytes strtab{0};
    std::vector<uint32_t> offsets{0};

    // Without a forced offset the name is appended with its NUL at the current end; with one,
    // nothing is added to strtab, so an offset can point anywhere, even past the table.
    SymTable& Add(SymSpec s) {
        uint32_t off;
        if (s.nameOffset) {
            off = *s.nameOffset;
        } else {
            off = static_cast<uint32_t>(strtab.size());
            strtab.insert(strtab.end(), s.name.begin(), s.name.end());
            strtab.push_back(0);
        }
        syms.push_back(s);
        offsets.push_back(off);
        return *this;
    }
    // Entries reads offsets, not SymSpec::nameOffset, so a case that changes a name after Add must
    // change offsets[i] too.
    Bytes Entries(bool class32) const {
        Bytes b;
        for (size_t i = 0; i < syms.size(); ++i) {
            const SymSpec& s = syms[i];
            if (class32) {
                Elf32_Sym e{};
                e.st_name = offsets[i];
                // The 32-bit layout drops the high halves of value and size.
                e.st_value = static_cast<uint32_t>(s.value);
                e.st_size = static_cast<uint32_t>(s.size);
                e.st_info = ELF32_ST_INFO(s.bind, s.type);
                e.st_shndx = s.shndx;
                Append(b, e);
            } else {
                Elf64_Sym e{};
                e.st_name = offsets[i];
                e.st_value = s.value;
                e.st_size = s.size;
                e.st_info = ELF64_ST_INFO(s.bind, s.type);
                e.st_shndx = s.shndx;
                Append(b, e);
            }
        }
        return b;
    }
};

// The lazy-binding table: entry 0, then one stub per relocation index.
Bytes LazyPlt(const std::vector<int32_t>& relocIndices) {
    // Entry 0 is 16 bytes whose zero fields are never filled in.
    Bytes b = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0, 0x0f, 0x1f, 0x40, 0x00};
    // Each stub is 16 bytes, so stub k starts at 16 + 16k; an empty list gives a table of entry 0
    // alone.
    for (size_t k = 0; k < relocIndices.size(); ++k) {
        size_t at = b.size();
        Bytes stub = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
        b.insert(b.end(), stub.begin(), stub.end());
        // The relocation index goes at byte 7 of the stub; for k = 0, at = 16 and the index lands
        // at 23.
        Put(b, at + 7, relocIndices[k]);
        // The 32-bit field at byte 12 holds minus the stub's end offset, so it counts back from
        // the stub's end to offset 0; for at = 16 it is -32, for at = 32 it is -48.
        Put(b, at + 12, static_cast<int32_t>(-static_cast<int32_t>(at + 16)));
    }
    return b;
}

// Writes one relocation per symbol index: its offset, its info word, and with rela a zero addend,
// giving 24 bytes per entry with rela and 16 without.
Bytes JumpSlots(const std::vector<uint32_t>& symIndices, bool rela) {
    Bytes b;
    // Slot addresses run 0x4000, 0x4008, 0x4010, one 8-byte slot per entry in list order.
    uint64_t slot = 0x4000;
    for (uint32_t s : symIndices) {
        Append(b, slot);
        // The symbol index goes in the high 32 bits and the type in the low ones, so index 3 gives
        // (3 << 32) | R_X86_64_JUMP_SLOT.
        Append(b, (static_cast<uint64_t>(s) << 32) | R_X86_64_JUMP_SLOT);
        if (rela) Append(b, static_cast<int64_t>(0));
        slot += 8;
    }
    return b;
}

class Image {
  public:
    bool class32 = false;
    // Every image is a shared object unless a case changes this.
    uint16_t etype = ET_DYN;
    std::vector<Section> secs;

    // Index 0 is the null section that ELF reserves; Add therefore returns 1 for the first real
    // section.
    Image() { secs.push_back(Section{"", SHT_NULL}); }
    uint32_t Add(Section s) {
        secs.push_back(std::move(s));
        return static_cast<uint32_t>(secs.size() - 1);
    }
    Section* Find(const std::string& name) {
        for (auto& s : secs)
            if (s.name == name) return &s;
        return nullptr;
    }
    // Returns 0, the null section's index, when no section has the name.
    uint32_t IndexOf(const std::string& name) const {
        for (size_t i = 0; i < secs.size(); ++i)
            if (secs[i].name == name) return static_cast<uint32_t>(i);
        return 0;
    }

    // Lays the file out: header, section bytes, section-name table, section headers.
    // `patch` may change the 64-bit headers before they are written (sizes, offsets, links).
    Bytes Build(const std::function<void(std::vector<Elf64_Shdr>&, uint64_t fileSize)>& patch = {}) const {
        Bytes shstr{0};
        std::vector<uint32_t> nameOffsets;
        // Works on a copy so that Build stays const and ".shstrtab" never enters secs.
        std::vector<Section> all = secs;
        all.push_back(Section{".shstrtab", SHT_STRTAB});
        for (auto& s : all) {
            if (s.name.empty()) {
                nameOffsets.push_back(0);
                continue;
            }
            // Unnamed sections share offset 0; each other name gets its own copy, even a repeated
            // one.
            nameOffsets.push_back(static_cast<uint32_t>(shstr.size()));
            shstr.insert(shstr.end(), s.name.begin(), s.name.end());
            shstr.push_back(0);
        }
        // The name table's bytes are known only after the loop, which has already given it a name
        // offset.
        all.back().data = shstr;

        const size_t ehsize = class32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr);
        const size_t shentsize = class32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
        // Reserves the file header as zero bytes; it is written over them at the end, once shoff
        // is known.
        Bytes out(ehsize, 0);
        std::vector<Elf64_Shdr> sh(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            const Section& s = all[i];
            Elf64_Shdr& h = sh[i];
            h = Elf64_Shdr{};
            // Header 0 stays all zero, and the null section adds no bytes or padding.
            if (i == 0) continue;
            while (out.size() % 8) out.push_back(0);
            h.sh_name = nameOffsets[i];
            h.sh_type = s.type;
            h.sh_flags = s.flags;
            h.sh_addr = s.addr;
            h.sh_offset = out.size();
            h.sh_size = s.data.size();
            h.sh_link = s.link;
            h.sh_info = s.info;
            h.sh_addralign = 8;
            h.sh_entsize = s.entsize;
            // A SHT_NOBITS section still gets an offset and its full size in the header, but no
            // bytes in the file.
            if (s.type != SHT_NOBITS) out.insert(out.end(), s.data.begin(), s.data.end());
        }
        while (out.size() % 8) out.push_back(0);
        const uint64_t shoff = out.size();
        // The headers follow the last section directly, so the size counts them at the chosen
        // class's entry size.
        const uint64_t fileSize = shoff + all.size() * shentsize;
        // The hook runs after the data is laid out and before the headers are written, so it can
        // change what the headers claim but never moves any bytes.
        if (patch) patch(sh, fileSize);
        for (const Elf64_Shdr& h : sh) {
            // A 32-bit image gets its headers narrowed from the 64-bit ones, keeping only the low
            // 32 bits of each wide field.
            if (class32) {
                Elf32_Shdr c{};
                c.sh_name = h.sh_name;
                c.sh_type = h.sh_type;
                c.sh_flags = static_cast<uint32_t>(h.sh_flags);
                c.sh_addr = static_cast<uint32_t>(h.sh_addr);
                c.sh_offset = static_cast<uint32_t>(h.sh_offset);
                c.sh_size = static_cast<uint32_t>(h.sh_size);
                c.sh_link = h.sh_link;
                c.sh_info = h.sh_info;
                c.sh_addralign = static_cast<uint32_t>(h.sh_addralign);
                c.sh_entsize = static_cast<uint32_t>(h.sh_entsize);
                Append(out, c);
            } else {
                Append(out, h);
            }
        }
        auto ident = [&](unsigned char* e) {
            std::memcpy(e, ELFMAG, SELFMAG);
            e[EI_CLASS] = class32 ? ELFCLASS32 : ELFCLASS64;
            e[EI_DATA] = ELFDATA2LSB;
            e[EI_VERSION] = EV_CURRENT;
        };
        if (class32) {
            Elf32_Ehdr e{};
            ident(e.e_ident);
            e.e_type = etype;
            // Both classes record EM_X86_64, so the 32-bit image differs only in class and layout.
            e.e_machine = EM_X86_64;
            e.e_version = EV_CURRENT;
            e.e_shoff = static_cast<uint32_t>(shoff);
            e.e_ehsize = sizeof(Elf32_Ehdr);
            e.e_shentsize = sizeof(Elf32_Shdr);
            e.e_shnum = static_cast<uint16_t>(all.size());
            // The section-name table is always the last section, added inside Build.
            e.e_shstrndx = static_cast<uint16_t>(all.size() - 1);
            Put(out, 0, e);
        } else {
            Elf64_Ehdr e{};
            ident(e.e_ident);
            e.e_type = etype;
            e.e_machine = EM_X86_64;
            e.e_version = EV_CURRENT;
            e.e_shoff = shoff;
            e.e_ehsize = sizeof(Elf64_Ehdr);
            e.e_shentsize = sizeof(Elf64_Shdr);
            e.e_shnum = static_cast<uint16_t>(all.size());
            e.e_shstrndx = static_cast<uint16_t>(all.size() - 1);
            Put(out, 0, e);
        }
        return out;
    }
    // The file size that Build gives (the layout does not depend on the section contents'
    // values, only on their sizes).
    uint64_t FileSize() const {
        uint64_t size = 0;
        // Runs the whole layout with a hook that only records the size and changes no header.
        Build([&](std::vector<Elf64_Shdr>&, uint64_t fs) { size = fs; });
        return size;
    }
};

// Section indices of the standard image below.
constexpr uint16_t kText = 1;
// Symbol values in the cases are offsets from this address.
constexpr uint64_t kTextAddr = 0x1000;
constexpr uint64_t kPltAddr = 0x2000;

struct Tables {
    std::optional<SymTable> dyn;
    std::optional<SymTable> reg;
    // Each optional part adds its sections only when set.
    std::optional<Bytes> plt;           // bytes of ".plt"
    std::optional<Bytes> relocs;        // bytes of the relocation section
    // Any name other than ".rela.plt" gives a SHT_REL section in Standard.
    std::string relocName = ".rela.plt";
};

// The standard image: ".text" (index 1), then ".plt" and its relocations, ".dynsym"/".dynstr"
// and ".symtab"/".strtab" as given.
Image Standard(const Tables& t, bool class32 = false) {
    Image img;
    img.class32 = class32;
    img.Add(Section{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kTextAddr, Bytes(0x100, 0xc3)});
    // The table is mapped at kPltAddr with entry size 16, one stub per entry.
    if (t.plt) img.Add(Section{".plt", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kPltAddr, *t.plt, 0, 0, 16});
    uint32_t relIndex = 0;
    if (t.relocs) {
        // ".rel.plt" of 16-byte entries goes unmapped: the reader asks a mapped SHT_REL section
        // for a place in the text segment, and for sh_entsize 24 either way.
        bool rela = t.relocName == ".rela.plt";
        // The relocation section gets sh_entsize 24 whatever its entry size; a ".rela.plt" is
        // mapped at 0x500, while any other name is left unmapped with no flags.
        relIndex = img.Add(Section{t.relocName, rela ? uint32_t(SHT_RELA) : uint32_t(SHT_REL),
                                   rela ? uint64_t(SHF_ALLOC | SHF_INFO_LINK) : uint64_t(0), rela ? 0x500u : 0u, *t.relocs,
                                   0, 0, 24});
    }
    const uint64_t entsize = class32 ? sizeof(Elf32_Sym) : sizeof(Elf64_Sym);
    if (t.dyn) {
        // sh_info 1 counts only the null entry as local; the link to the string table is set once
        // that table has an index.
        uint32_t d = img.Add(Section{".dynsym", SHT_DYNSYM, SHF_ALLOC, 0x300, t.dyn->Entries(class32), 0, 1, entsize});
        uint32_t s = img.Add(Section{".dynstr", SHT_STRTAB, SHF_ALLOC, 0x400, t.dyn->strtab});
        img.secs[d].link = s;
        // The relocations point at ".dynsym" only when it exists; otherwise their link stays 0.
        if (relIndex) img.secs[relIndex].link = d;
    }
    if (t.reg) {
        uint32_t d = img.Add(Section{".symtab", SHT_SYMTAB, 0, 0, t.reg->Entries(class32), 0, 1, entsize});
        uint32_t s = img.Add(Section{".strtab", SHT_STRTAB, 0, 0, t.reg->strtab});
        img.secs[d].link = s;
    }
    return img;
}

struct Case {
    const char* name;
    std::function<Bytes()> make;
};

// A function in ".text" of size 8 unless told otherwise.
SymSpec Fn(const char* name, uint64_t value, uint64_t size = 8, uint8_t bind = STB_GLOBAL) {
    return SymSpec{name, STT_FUNC, bind, kText, value, size};
}

// Dynamic symbols f (1), g (2), h (3), used by the procedure-linkage-table cases.
SymTable PltTargets() {
    SymTable t;
    // Gives f, g and h index 1 to 3 as undefined targets of different binding and type, and a
    // defined function at index 4.
    t.Add(SymSpec{"f", STT_FUNC, STB_GLOBAL, 0, 0, 0})
        .Add(SymSpec{"g", STT_FUNC, STB_WEAK, 0, 0, 0})
        .Add(SymSpec{"h", STT_OBJECT, STB_GLOBAL, 0, 0, 0})
        .Add(Fn("defined", kTextAddr + 0x10));
    return t;
}

Bytes PltImage(std::function<void(Tables&)> change) {
    Tables t;
    t.dyn = PltTargets();
    // Stub k names relocation k, and relocation k names symbol k + 1, so stubs 0 to 2 reach f, g
    // and h.
    t.plt = LazyPlt({0, 1, 2});
    t.relocs = JumpSlots({1, 2, 3}, true);
    // The change runs after the defaults, so a case can replace, trim or drop any part.
    change(t);
    return Standard(t).Build();
}

// Replaces the header fields of the named section after layout.
Bytes Patched(const Image& img, const std::string& name, const std::function<void(Elf64_Shdr&, uint64_t)>& f) {
    // The index is taken before Build; it matches the header vector because Build keeps secs in
    // order and appends only ".shstrtab".
    uint32_t idx = img.IndexOf(name);
    return img.Build([&](std::vector<Elf64_Shdr>& sh, uint64_t fileSize) { f(sh[idx], fileSize); });
}

Tables SimpleTables() {
    Tables t;
    t.dyn = SymTable().Add(Fn("dyn_a", kTextAddr + 0x20)).Add(Fn("dyn_b", kTextAddr + 0x30));
    t.reg = SymTable().Add(Fn("reg_a", kTextAddr + 0x40)).Add(Fn("reg_b", kTextAddr + 0x50));
    return t;
}

std::vector<Case> Cases() {
    std::vector<Case> c;

    // --- well-formed tables ---------------------------------------------------------------
    c.push_back({"repeats", [] {
        Tables t;
        // The dynamic table holds "twice" twice with the same address and size.
        t.dyn = SymTable().Add(Fn("both", kTextAddr + 0x10)).Add(Fn("twice", kTextAddr + 0x20)).Add(Fn("twice", kTextAddr + 0x20));
        t.reg = SymTable()
                    .Add(Fn("both", kTextAddr + 0x10))   // repeat of the dynamic entry
                    .Add(Fn("both", kTextAddr + 0x18))   // same name, other address
                    .Add(Fn("two", kTextAddr + 0x30))
                    .Add(Fn("two", kTextAddr + 0x38))
                    .Add(Fn("twice", kTextAddr + 0x28));
        return Standard(t).Build();
    }});
    c.push_back({"kinds", [] {
        Tables t;
        t.reg = SymTable()
                    .Add(Fn(".dotted", kTextAddr + 0x10))
                    .Add(Fn("$x", kTextAddr + 0x10))
                    .Add(SymSpec{".dotobj", STT_OBJECT, STB_GLOBAL, kText, kTextAddr + 0x10, 4})
                    .Add(SymSpec{"undefined", STT_FUNC, STB_GLOBAL, 0, 0x1234, 4})
                    .Add(SymSpec{"object", STT_OBJECT, STB_GLOBAL, kText, kTextAddr + 0x20, 4})
                    .Add(SymSpec{"section", STT_SECTION, STB_LOCAL, kText, kTextAddr, 0})
                    .Add(SymSpec{"file", STT_FILE, STB_LOCAL, SHN_ABS, 0, 0})
                    .Add(SymSpec{"notype", STT_NOTYPE, STB_GLOBAL, kText, kTextAddr + 0x24, 0})
                    .Add(SymSpec{"ifunc", STT_GNU_IFUNC, STB_GLOBAL, kText, kTextAddr + 0x28, 4})
                    .Add(SymSpec{"tls", STT_TLS, STB_GLOBAL, kText, kTextAddr + 0x28, 4})
                    .Add(Fn("global_fn", kTextAddr + 0x30, 8, STB_GLOBAL))
                    .Add(Fn("weak_fn", kTextAddr + 0x38, 8, STB_WEAK))
                    .Add(Fn("local_fn", kTextAddr + 0x40, 8, STB_LOCAL))
                    .Add(SymSpec{"abs_fn", STT_FUNC, STB_GLOBAL, SHN_ABS, 0x5000, 8})
                    .Add(Fn("size_file", kTextAddr + 0x50, 0))
                    .Add(Fn("size_over", kTextAddr + 0x58, 0));
        // The two size cases need the file size, which only depends on the section sizes.
        uint64_t fs = Standard(t).FileSize();
        // size_file ends exactly at the file's size past its address, size_over one byte beyond.
        t.reg->syms[t.reg->syms.size() - 2].size = fs;
        t.reg->syms[t.reg->syms.size() - 1].size = fs + 1;
        return Standard(t).Build();
    }});
    c.push_back({"unsorted", [] {
        Tables t;
        // The dynamic table is out of address order too, and "d_same" shares its address with two
        // regular symbols.
        t.dyn = SymTable().Add(Fn("d_late", kTextAddr + 0x80)).Add(Fn("d_same", kTextAddr + 0x40));
        t.reg = SymTable()
                    .Add(Fn("r_high", kTextAddr + 0x90))
                    .Add(Fn("r_same1", kTextAddr + 0x40))
                    .Add(Fn("r_low", kTextAddr))
                    .Add(Fn("r_same2", kTextAddr + 0x40))
                    .Add(Fn("r_mid", kTextAddr + 0x60));
        return Standard(t).Build();
    }});
    // Repeats in every order: the first of equal (name, address) pairs survives (told apart by
    // their sizes), whatever the names' order; the survivors keep table order at equal addresses.
    c.push_back({"repeat_orders", [] {
        Tables t;
        t.dyn = SymTable()
                    .Add(Fn("eq", kTextAddr + 0x40, 1))
                    .Add(Fn("eq", kTextAddr + 0x40, 2))
                    .Add(Fn("ab", kTextAddr + 0x50, 1))
                    .Add(Fn("a", kTextAddr + 0x50, 3));
        t.reg = SymTable()
                    .Add(Fn("name", kTextAddr + 0x70, 1))
                    .Add(Fn("eq", kTextAddr + 0x40, 3))
                    .Add(Fn("name", kTextAddr + 0x60, 2))
                    .Add(Fn("z", kTextAddr + 0x50, 6))
                    .Add(Fn("name", kTextAddr + 0x70, 3))
                    .Add(Fn("a", kTextAddr + 0x50, 4))
                    .Add(Fn("abc", kTextAddr + 0x50, 5))
                    .Add(Fn("b", kTextAddr + 0x50, 7))
                    .Add(Fn("z", kTextAddr + 0x50, 8));
        return Standard(t).Build();
    }});
    c.push_back({"far_apart", [] {
        Tables t;
        t.reg = SymTable()
                    .Add(Fn("top", 0xfffffffffffffff0ull, 0))
                    .Add(Fn("low", 0x10, 0))
                    .Add(Fn("mid", 0x8000000000000000ull, 0))
                    .Add(Fn("one", 0x1000, 0))
                    .Add(Fn("mid2", 0x7ffffffffffffff0ull, 0));
        return Standard(t).Build();
    }});
    // Only ".text" and ".shstrtab".
    c.push_back({"no_tables", [] { return Standard(Tables{}).Build(); }});
    c.push_back({"only_symtab", [] {
        Tables t = SimpleTables();
        // With no ".dynsym", the relocation's symbol index 1 refers to no table and its link stays
        // 0.
        t.dyn.reset();
        t.plt = LazyPlt({0});
        t.relocs = JumpSlots({1}, true);
        return Standard(t).Build();
    }});
    c.push_back({"elf32", [] {
        Tables t = SimpleTables();
        // The dynamic table is null, dyn_a, dyn_b, so "f" becomes index 3, the index the
        // relocation names.
        t.dyn->Add(SymSpec{"f", STT_FUNC, STB_GLOBAL, 0, 0, 0});
        t.plt = LazyPlt({0});
        // The relocations keep the 64-bit entry layout of JumpSlots inside the 32-bit image.
        t.relocs = JumpSlots({3}, true);
        t.reg->Add(Fn("weak32", kTextAddr + 0x60, 4, STB_WEAK));
        return Standard(t, true).Build();
    }});

    // --- procedure linkage tables ---------------------------------------------------------
    c.push_back({"plt_lazy", [] { return PltImage([](Tables&) {}); }});
    c.push_back({"plt_rel", [] {
        return PltImage([](Tables& t) {
            t.relocName = ".rel.plt";
            // Entries of 16 bytes in an unmapped ".rel.plt", as Standard lays it out.
            t.relocs = JumpSlots({1, 2, 3}, false);
        });
    }});
    c.push_back({"plt_reversed", [] {
        // Stub k now names relocation 2 - k, so stubs and relocations run in opposite orders.
        return PltImage([](Tables& t) { t.plt = LazyPlt({2, 1, 0}); });
    }});
    c.push_back({"plt_same_target", [] {
        return PltImage([](Tables& t) {
            // Two stubs both name relocation 0, while three relocations remain.
            t.plt = LazyPlt({0, 0});
        });
    }});
    // Only the 16-byte entry 0.
    c.push_back({"plt_header_only", [] { return PltImage([](Tables& t) { t.plt = LazyPlt({}); }); }});
    c.push_back({"plt_odd_size", [] {
        // The 64-byte table becomes 56 bytes, so the last stub is cut off after 8 bytes.
        return PltImage([](Tables& t) { t.plt->resize(t.plt->size() - 8); });
    }});
    c.push_back({"plt_endbr", [] {
        return PltImage([](Tables& t) {
            Bytes& b = *t.plt;
            for (size_t k = 16; k < b.size(); k += 16) b[k] = 0xf3;  // stubs that begin with endbr64
        });
    }});
    c.push_back({"plt_bad_entry0", [] {
        // Changes one byte inside entry 0, at offset 7.
        return PltImage([](Tables& t) { (*t.plt)[7] = 0x24; });
    }});
    c.push_back({"plt_bad_last_stub", [] {
        // Changes offset 11 of the last stub, the byte just before its 32-bit field at 12.
        return PltImage([](Tables& t) { (*t.plt)[t.plt->size() - 5] = 0xe8; });
    }});
    c.push_back({"plt_reloc_past_end", [] {
        // The third stub names relocation 3, but only relocations 0 to 2 exist.
        return PltImage([](Tables& t) { t.plt = LazyPlt({0, 1, 3}); });
    }});
    c.push_back({"plt_reloc_negative", [] {
        return PltImage([](Tables& t) { t.plt = LazyPlt({0, -1, 2}); });
    }});
    c.push_back({"plt_reloc_truncated", [] {
        // The last relocation entry starts inside its section but ends beyond it.
        return PltImage([](Tables& t) { t.relocs->resize(t.relocs->size() - 10); });
    }});
    c.push_back({"plt_symbol_index", [] {
        // The third relocation names symbol 99, while ".dynsym" has five entries.
        return PltImage([](Tables& t) { t.relocs = JumpSlots({1, 2, 99}, true); });
    }});
    c.push_back({"plt_symbol_name", [] {
        // Symbol 2 is "g"; its name offset lies far beyond ".dynstr".
        return PltImage([](Tables& t) { t.dyn->syms[2].nameOffset = 0x7fff0000; t.dyn->offsets[2] = 0x7fff0000; });
    }});
    // The stubs remain but no relocation section exists, so nothing links to ".dynsym".
    c.push_back({"plt_no_relocs", [] { return PltImage([](Tables& t) { t.relocs.reset(); }); }});
    c.push_back({"plt_nobits", [] {
        Tables t;
        t.dyn = PltTargets();
        t.plt = LazyPlt({0, 1, 2});
        t.relocs = JumpSlots({1, 2, 3}, true);
        Image img = Standard(t);
        // ".plt" keeps its header size of 64 but has no bytes in the file.
        img.Find(".plt")->type = SHT_NOBITS;
        return img.Build();
    }});
    c.push_back({"plt_empty", [] {
        // A ".plt" section of size 0.
        return PltImage([](Tables& t) { t.plt->clear(); });
    }});
    c.push_back({"plt_beyond_file", [] {
        Tables t;
        t.dyn = PltTargets();
        t.plt = LazyPlt({0, 1, 2});
        t.relocs = JumpSlots({1, 2, 3}, true);
        // The 64-byte table now starts 16 bytes before the end of the file and runs 48 bytes past
        // it.
        return Patched(Standard(t), ".plt", [](Elf64_Shdr& h, uint64_t fs) { h.sh_offset = fs - 16; });
    }});
    c.push_back({"plt_relocs_beyond_file", [] {
        Tables t;
        t.dyn = PltTargets();
        t.plt = LazyPlt({0, 1, 2});
        t.relocs = JumpSlots({1, 2, 3}, true);
        // The 72-byte table starts 24 bytes before the end and runs 48 bytes past it.
        return Patched(Standard(t), ".rela.plt", [](Elf64_Shdr& h, uint64_t fs) { h.sh_offset = fs - 24; });
    }});

    // --- untrusted names and tables -------------------------------------------------------
    c.push_back({"name_beyond_strtab", [] {
        Tables t = SimpleTables();
        // The regular name offset 0x10000 lies far past the short ".strtab".
        t.reg->syms[1].nameOffset = 0x10000;
        t.reg->offsets[1] = 0x10000;
        // The dynamic table is "\0dyn_a\0dyn_b\0", 13 bytes, so dyn_b's name now starts at offset
        // 13, one past the last byte.
        t.dyn->offsets[2] = static_cast<uint32_t>(t.dyn->strtab.size());  // just past the end
        return Standard(t).Build();
    }});
    c.push_back({"name_without_nul", [] {
        Tables t = SimpleTables();
        t.reg->strtab.pop_back();  // "reg_b" runs to the end of ".strtab" without its NUL
        return Standard(t).Build();
    }});
    c.push_back({"symtab_beyond_file", [] {
        // The 72-byte table starts 24 bytes before the end and runs 48 bytes past it.
        return Patched(Standard(SimpleTables()), ".symtab", [](Elf64_Shdr& h, uint64_t fs) { h.sh_offset = fs - 24; });
    }});
    c.push_back({"symtab_huge", [] {
        // Claims 0x8000000 entries of 24 bytes, 3 GiB, in a file of a few kilobytes.
        return Patched(Standard(SimpleTables()), ".symtab", [](Elf64_Shdr& h, uint64_t) { h.sh_size = 24ull * 0x8000000; });
    }});
    c.push_back({"strtab_beyond_file", [] {
        // The table starts 4096 bytes past the file's end.
        return Patched(Standard(SimpleTables()), ".strtab", [](Elf64_Shdr& h, uint64_t fs) { h.sh_offset = fs + 4096; });
    }});
    c.push_back({"dynstr_beyond_file", [] {
        // The size equals the whole file, so from its offset the table ends past the file.
        return Patched(Standard(SimpleTables()), ".dynstr", [](Elf64_Shdr& h, uint64_t fs) { h.sh_size = fs; });
    }});

    // Function names that overlap in one long string: each symbol would copy its own long name.
    c.push_back({"names_overlap", [] {
        Tables t = SimpleTables();
        SymTable reg;
        // 65,536 'a' bytes end in one NUL; symbol i's name starts at offset i, so it is 65,536 - i
        // bytes long.
        reg.strtab.assign(64 * 1024, 'a');
        reg.strtab.push_back(0);
        // About 26 million name bytes in all for the 400 symbols, each at its own address.
        for (uint32_t i = 1; i <= 400; ++i) reg.Add(SymSpec{"", STT_FUNC, STB_GLOBAL, kText, kTextAddr + i, 0, i});
        t.reg = reg;
        return Standard(t).Build();
    }});
    c.push_back({"plt_names_overlap", [] {
        return PltImage([](Tables& t) {
            const uint32_t base = static_cast<uint32_t>(t.dyn->strtab.size());
            t.dyn->strtab.insert(t.dyn->strtab.end(), 64 * 1024, 'a');
            t.dyn->strtab.push_back(0);
            std::vector<int32_t> relocIndices;
            std::vector<uint32_t> symIndices;
            for (uint32_t i = 0; i < 300; ++i) {
                // The new symbols follow the five already in the table, so their indices start at
                // 5.
                symIndices.push_back(static_cast<uint32_t>(t.dyn->syms.size()));
                t.dyn->Add(SymSpec{"", STT_FUNC, STB_GLOBAL, 0, 0, 0, base + i});
                relocIndices.push_back(static_cast<int32_t>(i));
            }
            // Stub i names relocation i, which names the i-th new symbol, 300 stubs in all.
            t.plt = LazyPlt(relocIndices);
            t.relocs = JumpSlots(symIndices, true);
        });
    }});
    // Dynamic function names that overlap in one long string beside a sound ".plt": the table
    // is passed over, its stubs are not.
    c.push_back({"dynsym_names_overlap_plt", [] {
        return PltImage([](Tables& t) {
            const uint32_t base = static_cast<uint32_t>(t.dyn->strtab.size());
            t.dyn->strtab.insert(t.dyn->strtab.end(), 64 * 1024, 'a');
            t.dyn->strtab.push_back(0);
            for (uint32_t i = 1; i <= 400; ++i)
                t.dyn->Add(SymSpec{"", STT_FUNC, STB_GLOBAL, kText, kTextAddr + i, 0, base + i});
        });
    }});
    // Names and addresses chosen so that a hash of (name, address) built from std::hash of the
    // name and a multiple of the address gives every pair the same value.
    c.push_back({"names_one_hash", [] {
        const uint64_t g = 0x9e3779b97f4a7c15ull;
        uint64_t inverse = g;
        // Newton's step for an inverse modulo 2^64: an odd g is its own inverse modulo 8, and each
        // step doubles the correct low bits, 3 to 6, 12, 24, 48, 96, so six steps cover 64 bits.
        for (int i = 0; i < 6; ++i) inverse *= 2 - g * inverse;
        Tables t;
        t.reg = SymTable();
        for (uint32_t i = 0; i < 200000; ++i) {
            const std::string name = "f" + std::to_string(i);
            const uint64_t h = std::hash<std::string_view>()(name);
            // Address times g is 0x123456789abcdef ^ h, so (address * g) ^ hash(name) equals
            // 0x123456789abcdef for every symbol.
            t.reg->Add(SymSpec{name, STT_FUNC, STB_GLOBAL, kText, (0x123456789abcdefull ^ h) * inverse, 0});
        }
        return Standard(t).Build();
    }});
    // As many pairs of the same names, at addresses as scattered, chosen by nothing.
    c.push_back({"names_plain", [] {
        Tables t;
        t.reg = SymTable();
        for (uint32_t i = 0; i < 200000; ++i)
            t.reg->Add(SymSpec{"f" + std::to_string(i), STT_FUNC, STB_GLOBAL, kText,
                               0x123456789abcdefull ^ (i * 0x2545f4914f6cdd1dull), 0});
        return Standard(t).Build();
    }});

    // --- tables that break the rules ------------------------------------------------------
    c.push_back({"symtab_link", [] {
        Image img = Standard(SimpleTables());
        // ".symtab" is linked to the dynamic string table instead of its own.
        img.Find(".symtab")->link = img.IndexOf(".dynstr");
        return img.Build();
    }});
    c.push_back({"symtab_partial_entry", [] {
        Tables t = SimpleTables();
        Image img = Standard(t);
        // The 72-byte table loses 8 bytes: two whole entries and 16 bytes of the last.
        img.Find(".symtab")->data.resize(img.Find(".symtab")->data.size() - 8);
        return img.Build();
    }});
    c.push_back({"dynsym_link", [] {
        Image img = Standard(SimpleTables());
        // ".dynsym" is linked to the regular string table.
        img.Find(".dynsym")->link = img.IndexOf(".strtab");
        return img.Build();
    }});
    c.push_back({"symtab_kind", [] {
        Image img = Standard(SimpleTables());
        // The table keeps its entries but loses its type and entry size.
        img.Find(".symtab")->type = SHT_PROGBITS;
        img.Find(".symtab")->entsize = 0;
        return img.Build();
    }});
    c.push_back({"dynsym_kind", [] {
        Image img = Standard(SimpleTables());
        img.Find(".dynsym")->type = SHT_PROGBITS;
        img.Find(".dynsym")->entsize = 0;
        return img.Build();
    }});
    c.push_back({"dynstr_kind", [] {
        Image img = Standard(SimpleTables());
        // The string tables below keep their bytes and links but change type or name.
        img.Find(".dynstr")->type = SHT_PROGBITS;
        return img.Build();
    }});
    c.push_back({"strtab_kind", [] {
        Image img = Standard(SimpleTables());
        img.Find(".strtab")->type = SHT_PROGBITS;
        return img.Build();
    }});
    c.push_back({"no_strtab", [] {
        Image img = Standard(SimpleTables());
        // The section keeps type SHT_STRTAB and the link from ".symtab"; only its name differs.
        img.Find(".strtab")->name = ".stabstr";
        return img.Build();
    }});
    c.push_back({"no_dynstr", [] {
        Tables t = SimpleTables();
        Image img = Standard(t);
        Section* d = img.Find(".dynstr");
        // Both the type and the name change, while ".dynsym" still links to it.
        d->type = SHT_PROGBITS;
        d->name = ".dynstx";
        return img.Build();
    }});
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 1;
    }
    // Each case builds its bytes only when reached; the first failure stops the run, leaving the
    // files already written in place.
    for (const Case& c : Cases()) {
        Bytes b = c.make();
        std::string path = std::string(argv[1]) + "/" + c.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        // A failed open, a short write or a failed close each end the run with the path in the
        // error.
        if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
