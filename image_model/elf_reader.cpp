// The ELF reader: from the bytes of one ELF file to a filled image record with its sections.
//
// Untrusted input: every byte taken from the file goes through an ELF_BYTES_VIEW of the mapping.
// A file that points outside its bytes, or breaks a rule of the reader (ELF identification,
// machine, header sizes, section-name table, file type, program-header types, the rules of the
// section classification), is refused: IMG_ReadImage returns false after sending the reason to
// the message sink and releasing everything it made for this read. No malformed file stops the
// process: IMG_Open gives the invalid handle.
//
// Bounds, beyond the header checks: the ELF header, the program-header table, the section-header
// table, the section-name table, every section name (NUL-terminated inside that table) and the
// bytes of every section that has bytes in the file must lie inside the file; the section-name
// table's index must be below e_shnum; an ELF64 section-header table, used in place, must be
// 8-byte aligned; a file of 4 GiB or more is refused (the image keeps its size in 32 bits).
// ".dynamic" entries and notes are read only inside their section's bytes.
#include "image_model/elf_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "duz/knob.h"
#include "duz/messages.h"
#include "duz/util.h"
#include "image_model/img_internal.h"

#ifndef SHT_RELR
#define SHT_RELR 19
#endif

KNOB<bool> KnobTolerateNoRelocs(KNOB_MODE_WRITEONCE, "supported:basic", "no_relocs", "0", "tolerate absence of relocs", "");

STAT_BA STAT_SegmentSizeText("basic", "segment_size", "text", "");
STAT_BA STAT_SegmentSizeData("basic", "segment_size", "data", "");
STAT_BA STAT_SegmentSizeBss("basic", "segment_size", "bss", "");

// ---------------------------------------------------------------------------------------------
// Views of an image's bytes
// ---------------------------------------------------------------------------------------------

ELF_BYTES_VIEW IMG_BytesView(IMG img) {
    return ELF_BYTES_VIEW(static_cast<const UINT8*>(IMG_start_address(img)), IMG_size_mapped(img));
}

ELF_BYTES_VIEW SEC_BytesView(SEC sec) {
    const UINT8* data = SEC_data_i(sec);
    if (!data) return ELF_BYTES_VIEW();
    ELF_BYTES_VIEW image = IMG_BytesView(SEC_img(sec));
    std::optional<UINT64> offset = image.OffsetOf(data);
    if (!offset) return ELF_BYTES_VIEW();
    return image.Sub(*offset, SEC_size_i(sec));
}

// ---------------------------------------------------------------------------------------------
// ELF32 headers in 64-bit form, header sizes
// ---------------------------------------------------------------------------------------------

Elf64_Ehdr ConvertEhdr(const Elf32_Ehdr& h) {
    Elf64_Ehdr e{};
    std::memcpy(e.e_ident, h.e_ident, EI_NIDENT);
    e.e_type = h.e_type;
    e.e_machine = h.e_machine;
    e.e_version = h.e_version;
    e.e_entry = h.e_entry;
    e.e_phoff = h.e_phoff;
    e.e_shoff = h.e_shoff;
    e.e_flags = h.e_flags;
    e.e_ehsize = h.e_ehsize;
    e.e_phentsize = h.e_phentsize;
    e.e_phnum = h.e_phnum;
    e.e_shentsize = h.e_shentsize;
    e.e_shnum = h.e_shnum;
    e.e_shstrndx = h.e_shstrndx;
    return e;
}

Elf64_Phdr ConvertPhdr(const Elf32_Phdr& h) {
    Elf64_Phdr p{};
    p.p_type = h.p_type;
    p.p_flags = h.p_flags;
    p.p_offset = h.p_offset;
    p.p_vaddr = h.p_vaddr;
    p.p_paddr = h.p_paddr;
    p.p_filesz = h.p_filesz;
    p.p_memsz = h.p_memsz;
    p.p_align = h.p_align;
    return p;
}

Elf64_Shdr ConvertShdr(const Elf32_Shdr& h) {
    Elf64_Shdr s{};
    s.sh_name = h.sh_name;
    s.sh_type = h.sh_type;
    s.sh_flags = h.sh_flags;
    s.sh_addr = h.sh_addr;
    s.sh_offset = h.sh_offset;
    s.sh_size = h.sh_size;
    s.sh_link = h.sh_link;
    s.sh_info = h.sh_info;
    s.sh_addralign = h.sh_addralign;
    s.sh_entsize = h.sh_entsize;
    return s;
}

template <class EHDR, class PHDR, class SHDR>
bool VerifyElfHeadersGeneric(const EHDR& header, bool allowNoProgramHeaders) {
    if (header.e_ehsize != sizeof(EHDR)) return false;
    if (header.e_phentsize != sizeof(PHDR) && !(allowNoProgramHeaders && header.e_phentsize == 0)) return false;
    if (header.e_shentsize != sizeof(SHDR)) return false;
    if (header.e_phoff != 0 && header.e_phoff != sizeof(EHDR)) {
        std::string phoff;
        if constexpr (sizeof(header.e_phoff) == 8) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%" PRIx32 "%08" PRIx32, static_cast<UINT32>(header.e_phoff >> 32),
                          static_cast<UINT32>(header.e_phoff));
            phoff = buf;
        } else {
            phoff = hexstr(header.e_phoff);
        }
        DUZ_Message("WARNING", "really an assert: unexpected gap between ehsize (" + hexstr(header.e_ehsize) +
                                   ") and phoff (" + phoff + ")\n");
    }
    if (MessageTypeInfo.on())
        MessageTypeInfo.Message("e_machine " + std::to_string(header.e_machine) + " e_flags " + hexstr(header.e_flags));
    return true;
}

template bool VerifyElfHeadersGeneric<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(const Elf64_Ehdr&, bool);
template bool VerifyElfHeadersGeneric<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(const Elf32_Ehdr&, bool);

// ---------------------------------------------------------------------------------------------
// Section classification
// ---------------------------------------------------------------------------------------------

bool InTextSegment(const IMG_SEGMENT& text, UINT64 address) {
    return text.seg_vaddr_i <= address && address < text.seg_vaddr_i + text.seg_vsize_i;
}

void SEC_SetSegmentTextOrData(SEC sec, IMG img) {
    ASSERTX(SEC_mapped(sec));
    SEC_segment_Set(sec, InTextSegment(IMG_text_segment(img), SEC_vaddr_i(sec)) ? SEGMENT_TYPE_TEXT : SEGMENT_TYPE_DATA);
}

SEC_CLASSIFICATION ClassifySection(const SEC_CLASSIFY_INPUT& in) {
    const Elf64_Shdr& s = *in.shdr;
    const bool alloc = s.sh_flags & SHF_ALLOC;
    const bool write = s.sh_flags & SHF_WRITE;
    const bool exec = s.sh_flags & SHF_EXECINSTR;
    const UINT64 symEntSize = in.elfclass32 ? sizeof(Elf32_Sym) : sizeof(Elf64_Sym);
    const UINT64 dynEntSize = in.elfclass32 ? sizeof(Elf32_Dyn) : sizeof(Elf64_Dyn);
    // SHT_REL entries are checked against the size of a relocation with addend (ELF64), as ever.
    const UINT64 relEntSize = in.elfclass32 ? sizeof(Elf32_Rel) : sizeof(Elf64_Rela);
    const std::string_view name = in.name;

    auto is = [](SEC_TYPE type, SEGMENT_TYPE segment, bool cooked = false) {
        SEC_CLASSIFICATION c;
        c.type = type;
        c.segment = segment;
        c.cooked = cooked;
        return c;
    };
    auto byAddress = [&](SEC_TYPE type, bool cooked = false) {
        SEC_CLASSIFICATION c = is(type, InTextSegment(in.text, s.sh_addr) ? SEGMENT_TYPE_TEXT : SEGMENT_TYPE_DATA, cooked);
        c.byAddress = true;
        return c;
    };
    auto refuse = [](std::string text) {
        SEC_CLASSIFICATION c;
        c.refusal = std::move(text);
        return c;
    };
    auto failed = [&](const char* condition) { return refuse(std::string("assertion failed: ") + condition + "\n"); };

    switch (s.sh_type) {
        case SHT_NULL:
            if (in.index != 0) return failed("i == 0");
            if (s.sh_addralign != 0) return failed("shs[i].sh_addralign == 0");
            if (s.sh_size != 0) return failed("shs[i].sh_size == 0");
            return is(SEC_TYPE_UNUSED, SEGMENT_TYPE_NOTLOADED);

        case SHT_PROGBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
        case SHT_PREINIT_ARRAY:
            if (exec) return is(SEC_TYPE_EXEC, SEGMENT_TYPE_TEXT, true);
            if (name == ".sbss") return is(SEC_TYPE_DATA, SEGMENT_TYPE_DATA);
            if (alloc) {
                if (name == ".got") return byAddress(SEC_TYPE_GOT, true);
                if (name == ".opd") return byAddress(SEC_TYPE_OPD, true);
                if (name == ".stack") return is(SEC_TYPE_STACK, SEGMENT_TYPE_STACK);
                return byAddress(SEC_TYPE_DATA);
            }
            if (name.starts_with(".debug_") || name == ".comment") return is(SEC_TYPE_DEBUG, SEGMENT_TYPE_NOTLOADED);
            return is(SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED);

        case SHT_SYMTAB:
            if (s.sh_entsize != symEntSize) return failed("shs[i].sh_entsize == sizeof(SYMREC)");
            if (alloc) return failed("!(shs[i].sh_flags & SHF_ALLOC)");
            return is(SEC_TYPE_REGSYM, SEGMENT_TYPE_NOTLOADED, true);

        case SHT_STRTAB:
            if (name == ".shstrtab" || (in.vdso && name == ".fake_shstrtab"))
                return is(SEC_TYPE_SECSTR, SEGMENT_TYPE_NOTLOADED);
            if (name == ".strtab" || name == ".stabstr" || name == ".gnu.libstr") {
                if (alloc) return failed("!(shs[i].sh_flags & SHF_ALLOC)");
                return is(SEC_TYPE_SYMSTR, SEGMENT_TYPE_NOTLOADED);
            }
            if (name == ".dynstr") {
                if (!alloc) return failed("shs[i].sh_flags & SHF_ALLOC");
                return byAddress(SEC_TYPE_DYNSTR);
            }
            return refuse("strange section type for " + std::string(name) + "\n");

        case SHT_RELA:
            return is(SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED);

        case SHT_HASH:
            if (!alloc) return failed("shs[i].sh_flags & SHF_ALLOC");
            if (write) return failed("!(shs[i].sh_flags & SHF_WRITE)");
            return is(SEC_TYPE_HASH, SEGMENT_TYPE_TEXT, true);

        case SHT_DYNAMIC:
            if (name != ".dynamic") return failed("name == \".dynamic\"");
            if (s.sh_entsize != dynEntSize) return failed("shs[i].sh_entsize == sizeof(DYNREC)");
            if (!alloc) return failed("shs[i].sh_flags & SHF_ALLOC");
            return is(SEC_TYPE_DYNAMIC, SEGMENT_TYPE_DATA, true);

        case SHT_NOTE:
            if (alloc) return is(SEC_TYPE_DATA, SEGMENT_TYPE_TEXT);
            return is(SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED);

        case SHT_NOBITS:
            return is(SEC_TYPE_BSS, SEGMENT_TYPE_BSS);

        case SHT_REL:
            if (s.sh_entsize != relEntSize) return failed("shs[i].sh_entsize == sizeof(RELREC)");
            if (alloc) {
                if (!InTextSegment(in.text, s.sh_addr))
                    return failed("seg_vaddr_i <= shs[i].sh_addr && shs[i].sh_addr < seg_vaddr_i + seg_vsize_i");
                return is(SEC_TYPE_DYNREL, SEGMENT_TYPE_TEXT, true);
            }
            return is(SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, true);

        case SHT_DYNSYM:
            if (s.sh_entsize != symEntSize) return failed("shs[i].sh_entsize == sizeof(SYMREC)");
            if (!alloc) return failed("shs[i].sh_flags & SHF_ALLOC");
            if (write) return failed("!(shs[i].sh_flags & SHF_WRITE)");
            return is(SEC_TYPE_DYNSYM, SEGMENT_TYPE_TEXT, true);

        case SHT_RELR:
            // Compact relative relocations (".relr.dyn"): a relocation table like the others.
            if (alloc) return byAddress(SEC_TYPE_DYNREL, true);
            return is(SEC_TYPE_REGREL, SEGMENT_TYPE_NOTLOADED, true);

        case 0x6fff4c01:  // LLVM linker options
        case 0x6fff4c04:  // LLVM dependent libraries
            return is(SEC_TYPE_COMMENT, SEGMENT_TYPE_NOTLOADED);

        case SHT_GNU_HASH:
        case SHT_GNU_verdef:
        case SHT_GNU_verneed:
        case SHT_GNU_versym:
            if (!alloc || write) return refuse("Sec name " + std::string(name) + "\n");
            return is(SEC_TYPE_DATA, SEGMENT_TYPE_TEXT);

        case SHT_GNU_LIBLIST:
            return is(SEC_TYPE_DATA, SEGMENT_TYPE_NOTLOADED);

        case SHT_X86_64_UNWIND:
            return is(SEC_TYPE_DATA, SEGMENT_TYPE_TEXT);

        default:
            return refuse("unknown section type " + hexstr(s.sh_type) + " for section " + std::to_string(in.index) + " " +
                          std::string(name) + " flags " + hexstr(s.sh_flags) + " addr " + hexstr(s.sh_addr) + " size " +
                          hexstr(s.sh_size) + " in " + std::string(in.imageName) + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// GNU property notes
// ---------------------------------------------------------------------------------------------

UINT32 ScanNoteProperties(ELF_BYTES_VIEW notes) {
    constexpr UINT32 GNU_PROPERTY_X86_FEATURE_1_AND_TYPE = 0xc0000002;
    auto round4 = [](UINT64 v) { return (v + 3) & ~UINT64(3); };
    const UINT64 end = notes.Size();
    const uintptr_t base = reinterpret_cast<uintptr_t>(notes.Base());
    UINT32 bits = 0;
    UINT64 cursor = 0;
    while (cursor < end) {
        UINT32 namesz = 0, descsz = 0;
        if (!notes.Contains(cursor, 12) || !notes.Read(cursor, &namesz) || !notes.Read(cursor + 4, &descsz)) break;
        const UINT64 descStart = cursor + 12 + round4(namesz);
        const UINT64 next = descStart + round4(descsz);
        if (descsz != 0 && descsz % 8 == 0) {
            if (descStart >= end || descsz > end - descStart) break;
            const UINT64 descEnd = descStart + descsz;
            UINT64 p = descStart;
            while (p < descEnd) {
                UINT32 prType = 0, prDataSize = 0;
                if (descEnd - p < 8 || !notes.Read(p, &prType) || !notes.Read(p + 4, &prDataSize)) break;
                if (UINT64(prDataSize) + 8 > descsz) break;
                UINT32 word = 0;
                if (prType == GNU_PROPERTY_X86_FEATURE_1_AND_TYPE && descEnd - p >= 12 && notes.Read(p + 8, &word)) {
                    if (word & GNU_PROPERTY_X86_FEATURE_1_IBT) bits |= GNU_PROPERTY_X86_FEATURE_1_IBT;
                    if (word & GNU_PROPERTY_X86_FEATURE_1_SHSTK) bits |= GNU_PROPERTY_X86_FEATURE_1_SHSTK;
                }
                // The next property is 8-byte aligned in memory.
                const UINT64 after = base + p + 8 + prDataSize;
                p = ((after + 7) & ~UINT64(7)) - base;
            }
        }
        cursor = next;
    }
    return bits;
}

// ---------------------------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------------------------

namespace {

// The reader's own mapping of the file, unmapped unless handed to the image.
class FILE_MAPPING {
  public:
    FILE_MAPPING() = default;
    FILE_MAPPING(void* address, size_t size) : address_(address), size_(size) {}
    FILE_MAPPING(const FILE_MAPPING&) = delete;
    FILE_MAPPING& operator=(FILE_MAPPING&& o) noexcept {
        Reset();
        address_ = o.address_;
        size_ = o.size_;
        o.address_ = nullptr;
        return *this;
    }
    ~FILE_MAPPING() { Reset(); }
    void Release() { address_ = nullptr; }
    bool Owns() const { return address_ != nullptr; }

  private:
    void Reset() {
        if (address_) munmap(address_, size_);
        address_ = nullptr;
    }
    void* address_ = nullptr;
    size_t size_ = 0;
};

std::string DumpEhdr(const Elf64_Ehdr& e) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "class %u type %u machine %u version %u entry 0x%" PRIx64 " phoff 0x%" PRIx64 " shoff 0x%" PRIx64
                  " flags 0x%x ehsize %u phentsize %u phnum %u shentsize %u shnum %u shstrndx %u",
                  e.e_ident[EI_CLASS], e.e_type, e.e_machine, e.e_version, e.e_entry, e.e_phoff, e.e_shoff, e.e_flags,
                  e.e_ehsize, e.e_phentsize, e.e_phnum, e.e_shentsize, e.e_shnum, e.e_shstrndx);
    return buf;
}

std::string DumpShdr(const Elf64_Shdr& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "type 0x%x flags 0x%" PRIx64 " addr 0x%" PRIx64 " offset 0x%" PRIx64 " size 0x%" PRIx64
                  " link %u info %u align 0x%" PRIx64 " entsize 0x%" PRIx64,
                  s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link, s.sh_info, s.sh_addralign,
                  s.sh_entsize);
    return buf;
}

// The trace line of section i.
std::string SectionLine(UINT32 i, std::string_view name, const Elf64_Shdr& s) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "Section %u ", i);
    std::string padded(name);
    if (padded.size() < 15) padded.resize(15, ' ');
    return prefix + padded + " " + DumpShdr(s) + "\n";
}

// Takes back what a refused read made after the image took over the bytes: the sections
// already appended, and the reader's own mapping.
void DropReadImage(IMG img, bool ownMapping) {
    while (SEC_valid(IMG_sec_head(img))) {
        SEC sec = IMG_sec_head(img);
        SEC_Unlink(sec);
        SEC_Free(sec);
    }
    IMG_first_sec(img) = SEC_Invalid();
    if (ownMapping && IMG_start_address(img)) munmap(IMG_start_address(img), IMG_size_mapped(img));
    IMG_start_address(img) = nullptr;
    IMG_size_mapped(img) = 0;
}

bool Refuse(const char* category, const std::string& text) {
    DUZ_Message(category, text);
    return false;
}

}  // namespace

namespace LEVEL_IMGIO {

bool IMG_ReadImage(IMG img, const std::string& imageName, const std::string& path, bool* outFlag, void* memoryAddress) {
    // 1. The bytes.
    const UINT8* bytes = nullptr;
    UINT64 size = 0;
    FILE_MAPPING mapping;
    if (IMG_type(img) == IMG_TYPE_MEMORY) {
        bytes = reinterpret_cast<const UINT8*>(IMG_low_address(img));
        size = 0;
    } else {
        IMG_vdso_Set(img, false);
        if (imageName == "[vdso]" && memoryAddress) {
            OS_MEMORY_AT_ADDR_INFORMATION info{};
            const ADDRINT address = reinterpret_cast<ADDRINT>(memoryAddress);
            if (OS_QueryMemory(GetPid(), address, &info) != 0) return false;
            IMG_vdso_Set(img, true);
            bytes = static_cast<const UINT8*>(memoryAddress);
            // Only the bytes from the address to the end of its region.
            size = info.BaseAddress + info.MapSize > address ? info.BaseAddress + info.MapSize - address : 0;
        } else {
            // Non-blocking, so that a named pipe cannot hold the open; it is refused below.
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return Refuse("WARNING", "Could not open input file " + path + "\n");
            // A directory opens for reading, but its length says nothing about a file.
            struct stat status {};
            if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
                ::close(fd);
                return Refuse("WARNING", "Input executable " + path + " is a directory\n");
            }
            const off_t length = ::lseek(fd, 0, SEEK_END);
            ::lseek(fd, 0, SEEK_SET);
            if (length == 0) {
                ::close(fd);
                return Refuse("WARNING", "Input executable " + path + " is empty\n");
            }
            // The image keeps its size in 32 bits: a larger file could not be unmapped whole.
            if (length > 0 && static_cast<UINT64>(length) > UINT32(~0u)) {
                ::close(fd);
                return Refuse("WARNING", "Input executable " + path + " is larger than 4 GiB\n");
            }
            void* p = length > 0 ? ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
            ::close(fd);
            if (p == MAP_FAILED) return Refuse("WARNING", "Could not mmap input file " + path + "\n");
            mapping = FILE_MAPPING(p, static_cast<size_t>(length));
            bytes = static_cast<const UINT8*>(p);
            size = static_cast<UINT64>(length);
        }
        if (MessageTypePhase.on())
            MessageTypePhase.Message("image " + path + " at " + hexstr(reinterpret_cast<uintptr_t>(bytes)) + " size " +
                                     std::to_string(size));
        if (mapping.Owns() && outFlag && IMG_runtime_loaded(img)) *outFlag = true;
    }
    const ELF_BYTES_VIEW file(bytes, size);

    // The ELF header in its 64-bit form.
    const bool elf32 = file.Get<UINT8>(EI_CLASS) == UINT8(ELFCLASS32);
    Elf32_Ehdr header32{};
    Elf64_Ehdr header{};
    const bool haveHeader = elf32 ? file.Read(0, &header32) : file.Read(0, &header);
    if (elf32 && haveHeader) header = ConvertEhdr(header32);

    // 2. Trace.
    DUZ_TRACE("IMAGE", "ELF Header " + (haveHeader ? DumpEhdr(header) : std::string("(truncated)")) + "\n");

    // 3. Identification.
    const UINT8* magic = file.At(0, SELFMAG);
    if (!magic || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
        return Refuse("WARNING", path + " : Not loaded since it has incorrect ELF identification.\n");
    if (!haveHeader) return Refuse("WARNING", path + " : Not loaded since its ELF header lies outside the file.\n");

    // 4. Machine.
    if (header.e_machine != EM_X86_64)
        return Refuse("WARNING", path + " : Not loaded. Image is not for the x86-64 architecture.\n");

    // 5. Class.
    if (elf32) IMG_elfclass32_Set(img, true);

    // 6. Header sizes.
    const bool sizesOk = elf32 ? VerifyElfHeadersGeneric<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(header32, true)
                               : VerifyElfHeadersGeneric<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(header, true);
    if (!sizesOk)
        return Refuse("WARNING", path + " : Not loaded since one of its ELF headers has an unexpected size.\n");

    // The header tables lie inside the file.
    const UINT64 phdrSize = elf32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    const UINT64 shdrSize = elf32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
    if (header.e_phnum > 0 && !file.Contains(header.e_phoff, header.e_phnum * phdrSize))
        return Refuse("WARNING", path + " : Not loaded since its program header table lies outside the file.\n");
    if (!file.Contains(header.e_shoff, header.e_shnum * shdrSize))
        return Refuse("WARNING", path + " : Not loaded since its section header table lies outside the file.\n");
    if (!elf32 && (header.e_shoff % alignof(Elf64_Shdr)) != 0)
        return Refuse("WARNING", path + " : Not loaded since its section header table is misaligned.\n");
    if (header.e_shstrndx >= header.e_shnum)
        return Refuse("WARNING", path + " : Not loaded since its section-name table index is out of range.\n");

    // 7. Program and section headers in their 64-bit forms. The program headers are copied in
    // either class (they are needed only during the read); the section headers of an ELF64 file
    // are used in place.
    std::vector<Elf64_Phdr> phdrs(header.e_phnum);
    for (UINT32 i = 0; i < header.e_phnum; ++i) {
        if (elf32) {
            Elf32_Phdr p32{};
            file.Read(header.e_phoff + i * phdrSize, &p32);
            phdrs[i] = ConvertPhdr(p32);
        } else {
            file.Read(header.e_phoff + i * phdrSize, &phdrs[i]);
        }
    }
    const Elf64_Shdr* shdrs;
    if (elf32) {
        Elf64_Shdr* shs = static_cast<Elf64_Shdr*>(std::malloc(header.e_shnum * sizeof(Elf64_Shdr)));
        ASSERTX(shs != NULL);
        for (UINT32 i = 0; i < header.e_shnum; ++i) {
            Elf32_Shdr s32{};
            file.Read(header.e_shoff + i * shdrSize, &s32);
            shs[i] = ConvertShdr(s32);
        }
        IMG_converted_shdrs(img) = shs;
        shdrs = shs;
    } else {
        shdrs = reinterpret_cast<const Elf64_Shdr*>(file.At(header.e_shoff, header.e_shnum * shdrSize));
    }

    // 8. The section-name table.
    const Elf64_Shdr& strtabHeader = shdrs[header.e_shstrndx];
    const ELF_BYTES_VIEW names = file.Sub(strtabHeader.sh_offset, strtabHeader.sh_size);
    if (!names.Valid())
        return Refuse("WARNING", path + " : Not loaded since its section-name table lies outside the file.\n");
    const std::optional<std::string_view> strtabName = names.StringAt(strtabHeader.sh_name);
    const std::string_view tableName = strtabName.value_or("");
    const bool tableOk = strtabHeader.sh_type == SHT_STRTAB &&
                         (tableName == ".shstrtab" || (IMG_vdso(img) && tableName == ".fake_shstrtab") ||
                          (IMG_type(img) == IMG_TYPE_MEMORY && tableName == ".strtab"));
    if (!strtabName || !tableOk)
        return Refuse("IMAGE", "Invalid string table section type or name, type = " +
                                   std::to_string(strtabHeader.sh_type) + " name = " + std::string(tableName) + "\n");

    // Every section's name and bytes lie inside the file.
    std::vector<std::string_view> secNames(header.e_shnum);
    for (UINT32 i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& s = shdrs[i];
        std::optional<std::string_view> name = names.StringAt(s.sh_name);
        if (!name)
            return Refuse("WARNING", path + " : Not loaded since the name of section " + std::to_string(i) +
                                         " lies outside the section-name table.\n");
        secNames[i] = *name;
        if (s.sh_type != SHT_NOBITS && !file.Contains(s.sh_offset, s.sh_size))
            return Refuse("WARNING", path + " : Not loaded since section " + std::to_string(i) +
                                         " lies outside the file.\n");
    }

    // 9. The image takes over the bytes.
    IMG_InitOriginalImg(img, imageName, const_cast<UINT8*>(bytes), size);
    const bool ownMapping = mapping.Owns();
    mapping.Release();
    auto refuseRead = [&](const char* category, const std::string& text) {
        DropReadImage(img, ownMapping);
        return Refuse(category, text);
    };

    // 10. The image kind.
    if (IMG_type(img) != IMG_TYPE_MEMORY) {
        switch (header.e_type) {
            case ET_REL:
                IMG_type_Set(img, IMG_TYPE_RELOCATABLE);
                break;
            case ET_DYN:
                IMG_type_Set(img, IMG_TYPE_SHAREDLIB);
                break;
            case ET_EXEC: {
                bool interp = false;
                for (const Elf64_Phdr& p : phdrs) interp = interp || p.p_type == PT_INTERP;
                IMG_type_Set(img, interp ? IMG_TYPE_DYNAMIC : IMG_TYPE_STATIC);
                break;
            }
            default:
                return refuseRead("WARNING", "assertion failed: e_type == ET_REL || e_type == ET_EXEC || e_type == ET_DYN\n");
        }
    }

    // 11. Program headers.
    if (!ProcessProgramHeaders(img, phdrs.data(), header.e_phnum)) {
        DropReadImage(img, ownMapping);
        return false;
    }

    // 12. Section headers, in table order.
    for (UINT32 i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& s = shdrs[i];
        const std::string_view name = secNames[i];
        DUZ_TRACE("IMAGE", SectionLine(i, name, s));
        SEC_CLASSIFY_INPUT in{i, &s, name, elf32, IMG_vdso(img), IMG_text_segment(img), imageName};
        SEC_CLASSIFICATION cls = ClassifySection(in);
        if (!cls.refusal.empty()) return refuseRead("WARNING", cls.refusal);

        SEC sec = SEC_Alloc();
        const UINT8* data = s.sh_type == SHT_NOBITS ? nullptr : bytes + s.sh_offset;
        SEC_InitOriginalSec(sec, std::string(name), i, s.sh_addr, s.sh_offset, s.sh_size, data,
                            static_cast<UINT32>(s.sh_addralign), s.sh_flags & SHF_ALLOC, s.sh_type != SHT_NOBITS, &s);
        SEC_readonly_Set(sec, !(s.sh_flags & SHF_WRITE));
        SEC_type_Set(sec, cls.type);
        SEC_cooked_Set(sec, cls.cooked);
        if (cls.byAddress)
            SEC_SetSegmentTextOrData(sec, img);
        else
            SEC_segment_Set(sec, cls.segment);
        SEC_Append(sec, img);
        if (!SEC_valid(IMG_first_sec(img))) IMG_first_sec(img) = sec;
    }

    // 13. Image-wide values.
    SEC got = IMG_FindSecByName(img, ".got");
    if (SEC_Valid(got)) IMG_gp(img) = SEC_vaddr_i(got);

    SEC dynamic = IMG_FindSecByName(img, ".dynamic");
    if (SEC_Valid(dynamic)) {
        // A ".dynamic" without bytes in the file (a separate debug-information file) has no entries.
        const ELF_BYTES_VIEW entries = SEC_BytesView(dynamic);
        const UINT64 entrySize = elf32 ? sizeof(Elf32_Dyn) : sizeof(Elf64_Dyn);
        const INT32 count = static_cast<INT32>(SEC_size_i(dynamic) / entrySize);
        for (INT32 k = 0; entries.Valid() && k < count; ++k) {
            UINT64 tag, value;
            if (elf32) {
                Elf32_Dyn d;
                if (!entries.Read(k * entrySize, &d)) break;
                tag = static_cast<UINT32>(d.d_tag);
                value = d.d_un.d_val;
            } else {
                Elf64_Dyn d;
                if (!entries.Read(k * entrySize, &d)) break;
                tag = static_cast<UINT64>(d.d_tag);
                value = d.d_un.d_val;
            }
            if (tag == DT_PLTGOT) IMG_gp(img) = value;
            if (tag == DT_INIT) IMG_init(img) = value;
        }
    }

    IMG_entry(img) = header.e_entry + (IMG_type(img) == IMG_TYPE_SHAREDLIB ? IMG_load_offset(img) : 0);

    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec)) {
        if (!SEC_name(sec)->starts_with(".note")) continue;
        const UINT32 bits = ScanNoteProperties(SEC_BytesView(sec));
        if (bits & GNU_PROPERTY_X86_FEATURE_1_IBT) IMG_ibt_Set(img, true);
        if (bits & GNU_PROPERTY_X86_FEATURE_1_SHSTK) IMG_shstk_Set(img, true);
    }

    // 14. The ELF32 copies of the ELF header and the program headers go with this frame.
    return true;
}

}  // namespace LEVEL_IMGIO
