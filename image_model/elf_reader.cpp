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
// 8-byte aligned; a file of 4 GiB or more is refused (the image keeps its size in 32 bits); the
// section names together (each record owns a copy) may take at most NameBytesLimit of the
// section-name table's size. ".dynamic" entries and notes are read only inside their section's
// bytes, each note once however many sections cover it, and each property of their descriptors
// once however many descriptors cover it, holding one position per section and descriptor.
#include "image_model/elf_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <queue>
#include <vector>

#include "duz/knob.h"
#include "duz/messages.h"
#include "duz/util.h"
#include "image_model/img_internal.h"
#include "image_model/sym_tables.h"

#ifndef SHT_RELR
#define SHT_RELR 19
#endif

KNOB<bool> KnobTolerateNoRelocs(KNOB_MODE_WRITEONCE, "supported:basic", "no_relocs", "0", "tolerate absence of relocs", "");

STAT_BA STAT_SegmentSizeText("basic", "segment_size", "text", "");
STAT_BA STAT_SegmentSizeData("basic", "segment_size", "data", "");
STAT_BA STAT_SegmentSizeBss("basic", "segment_size", "bss", "");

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

namespace {

constexpr UINT32 GNU_PROPERTY_X86_FEATURE_1_AND_TYPE = 0xc0000002;

// Reads the header of the note at offset cursor of the view; a descriptor that may hold
// properties (a non-zero multiple of 8 bytes) goes to descriptors as a view of its bytes.
// Returns the offset of the next note, or nothing when the scan of the view stops here.
std::optional<UINT64> ReadNote(ELF_BYTES_VIEW notes, UINT64 cursor, std::vector<ELF_BYTES_VIEW>& descriptors) {
    auto round4 = [](UINT64 v) { return (v + 3) & ~UINT64(3); };
    const UINT64 end = notes.Size();
    UINT32 namesz = 0, descsz = 0;
    if (!notes.Contains(cursor, 12) || !notes.Read(cursor, &namesz) || !notes.Read(cursor + 4, &descsz))
        return std::nullopt;
    const UINT64 descStart = cursor + 12 + round4(namesz);
    const UINT64 next = descStart + round4(descsz);
    if (descsz != 0 && descsz % 8 == 0) {
        if (descStart >= end || descsz > end - descStart) return std::nullopt;
        descriptors.push_back(notes.Sub(descStart, descsz));
    }
    return next;
}

// The feature bits of a property at offset p of a descriptor: those of an x86 feature property
// whose word lies inside the descriptor.
UINT32 PropertyBits(ELF_BYTES_VIEW desc, UINT64 p, UINT32 prType) {
    UINT32 word = 0;
    if (prType != GNU_PROPERTY_X86_FEATURE_1_AND_TYPE || desc.Size() - p < 12 || !desc.Read(p + 8, &word)) return 0;
    return word & (GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK);
}

// Joined walks. A walk goes from position to position over the bytes of its view, always
// forward, each step depending only on the bytes where it is and on where its view ends; a walk
// over a view that ends later goes at least as far, the same way. So walks that come to one
// position go on as one from there, over the view of theirs that ends last, and no position is
// read twice. The walks go on in the order of their positions, joining the sorted starts of the
// views as they come to them: the walk farthest behind steps until it comes to where another
// walk is, or to the next start, and walks that meet join there. They hold one position each,
// however many they read. A step that passes another walk costs a step of a heap of the walks
// (the logarithm of their number): walks that never meet, interleaved, cost that much a step.
//
// step(view, offset, members) reads the position at offset of view (the group's view that ends
// last) and gives the offset of the next one, or nothing where the group's walks end; members(f)
// calls f with the view of each walk of the group. Returns the most positions held at once.
template <class STEP>
UINT64 JoinedWalks(std::vector<ELF_BYTES_VIEW>& views, STEP step) {
    std::stable_sort(views.begin(), views.end(), [](const ELF_BYTES_VIEW& a, const ELF_BYTES_VIEW& b) { return a.Base() < b.Base(); });
    auto start = [&](UINT32 k) { return reinterpret_cast<uintptr_t>(views[k].Base()); };
    auto end = [&](UINT32 k) { return start(k) + views[k].Size(); };
    constexpr UINT32 kNone = ~UINT32(0);
    const UINT32 n = static_cast<UINT32>(views.size());
    // A group's walks: a list from its head through next (tail: the head's last), and the
    // head's widest, the walk whose view ends last.
    std::vector<UINT32> next(n, kNone), tail(n), widest(n);
    using AT = std::pair<uintptr_t, UINT32>;  // a group's position, its head
    std::priority_queue<AT, std::vector<AT>, std::greater<AT>> ahead;
    UINT64 held = 0;
    UINT32 k = 0;
    while (k < n || !ahead.empty()) {
        if (k < n && (ahead.empty() || start(k) <= ahead.top().first)) {
            tail[k] = widest[k] = k;
            ahead.emplace(start(k), k);
            ++k;
            held = std::max<UINT64>(held, ahead.size());
            continue;
        }
        const uintptr_t at = ahead.top().first;
        const UINT32 g = ahead.top().second;
        ahead.pop();
        while (!ahead.empty() && ahead.top().first == at) {
            const UINT32 h = ahead.top().second;
            ahead.pop();
            next[tail[g]] = h;
            tail[g] = tail[h];
            if (end(widest[h]) > end(widest[g])) widest[g] = widest[h];
        }
        const uintptr_t bound = std::min(ahead.empty() ? UINTPTR_MAX : ahead.top().first, k < n ? start(k) : UINTPTR_MAX);
        const ELF_BYTES_VIEW& view = views[widest[g]];
        const uintptr_t base = start(widest[g]);
        auto members = [&](auto&& f) {
            for (UINT32 w = g; w != kNone; w = next[w]) f(views[w]);
        };
        std::optional<UINT64> offset = at - base;
        while ((offset = step(view, *offset, members)) && base + *offset < bound) {
        }
        if (offset) ahead.emplace(base + *offset, g);
    }
    return held;
}

}  // namespace

UINT32 ScanNoteProperties(const std::vector<ELF_BYTES_VIEW>& sections, NOTE_SCAN_COUNTS* counts) {
    // Notes. What a note gives depends only on where it lies and on where its section ends: its
    // bytes, the alignment of its properties in memory, and whether its descriptor fits. The next
    // note lies after it, and a scan over a section that ends later reads every note a scan over
    // one that ends earlier reads from there, with the same descriptors. So the scans of the
    // sections are joined walks: sections that share their bytes, or start at different notes of
    // one run, read each note once.
    std::vector<ELF_BYTES_VIEW> order;
    for (const ELF_BYTES_VIEW& notes : sections)
        if (notes.Valid() && notes.Size() != 0) order.push_back(notes);
    std::vector<ELF_BYTES_VIEW> descriptors;
    const UINT64 notesHeld = JoinedWalks(order, [&](const ELF_BYTES_VIEW& notes, UINT64 cursor, auto&&) {
        return cursor < notes.Size() ? ReadNote(notes, cursor, descriptors) : std::nullopt;
    });

    // Properties. From a property at address q, a descriptor's walk goes on at the next 8-byte
    // boundary at or after q + 8 + the property's data size (its reach), as long as that
    // property starts 8 bytes or more before the descriptor's end. The next property depends on
    // q alone, whatever the descriptor, so the walks of descriptors that overlap are joined
    // walks, their reaches rising. A walk reads the properties whose reach is at most its
    // descriptor's end (each counts when its word lies inside), then at most one more, its last,
    // whose reach is beyond (it counts only when its data size and 8 are at most the
    // descriptor's size). A group of joined walks reads as the walk over the descriptor that
    // ends last: a property that is the last of another walk of the group counts for that walk
    // only if it counts for this one, which reads it with a word at least as far inside, except
    // for this walk's own last. That one each walk of the group that reaches it (starting 8
    // bytes or more before its descriptor's end) takes as its own last, by its own size.
    UINT64 count = 0;
    UINT32 bits = 0;
    const UINT64 propertiesHeld = JoinedWalks(descriptors, [&](const ELF_BYTES_VIEW& desc, UINT64 p, auto&& members) -> std::optional<UINT64> {
        const UINT64 size = desc.Size();
        UINT32 prType = 0, prDataSize = 0;
        if (p >= size || size - p < 8 || !desc.Read(p, &prType) || !desc.Read(p + 4, &prDataSize)) return std::nullopt;
        ++count;
        const uintptr_t at = reinterpret_cast<uintptr_t>(desc.Base()) + p;
        if (p + 8 + prDataSize > size) {
            members([&](const ELF_BYTES_VIEW& walk) {
                const UINT64 o = at - reinterpret_cast<uintptr_t>(walk.Base());
                if (o < walk.Size() && walk.Size() - o >= 8 && UINT64(prDataSize) + 8 <= walk.Size())
                    bits |= PropertyBits(walk, o, prType);
            });
            return std::nullopt;
        }
        bits |= PropertyBits(desc, p, prType);
        return ((at + 8 + prDataSize + 7) & ~uintptr_t(7)) - reinterpret_cast<uintptr_t>(desc.Base());
    });
    if (counts)
        *counts = {.propertiesRead = count, .positionsHeld = std::max(notesHeld, propertiesHeld), .propertiesHeld = propertiesHeld};
    return bits;
}

UINT32 ScanNoteProperties(ELF_BYTES_VIEW notes) { return ScanNoteProperties(std::vector<ELF_BYTES_VIEW>{notes}); }

// ---------------------------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------------------------

namespace {

// The file being read: its descriptor while it is opened and mapped, then its mapping. This is
// the one place where either is released: the descriptor as soon as the file is mapped or
// refused, the mapping when this object goes, unless the image took it over (HandOver); an
// image that owns its bytes gives them back through IMG_ReleaseBytes.
class MAPPED_FILE {
  public:
    MAPPED_FILE() = default;
    MAPPED_FILE(const MAPPED_FILE&) = delete;
    MAPPED_FILE& operator=(const MAPPED_FILE&) = delete;
    ~MAPPED_FILE() {
        CloseDescriptor();
        if (address_) munmap(address_, size_);
    }

    // Opens and maps path: nothing on success, else the refusal's text for the sink.
    std::optional<std::string> Map(const std::string& path) {
        // Non-blocking, so that a named pipe cannot hold the open; it is refused below.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return "Could not open input file " + path + "\n";
        std::optional<std::string> refusal = MapOpenFile(path);
        CloseDescriptor();  // the mapping, if any, does not need it
        return refusal;
    }

    bool Mapped() const { return address_ != nullptr; }
    const UINT8* Bytes() const { return static_cast<const UINT8*>(address_); }
    UINT64 Size() const { return size_; }

    // The image takes the mapping over, with its bytes (IMG_InitOriginalImg): from now on it is
    // released with the image.
    void HandOver(IMG img) {
        if (!Mapped()) return;
        IMG_owns_bytes_Set(img, true);
        address_ = nullptr;
        size_ = 0;
    }

    // Releases a mapping given back by an image that owned it.
    static void Release(void* address, size_t size) {
        MAPPED_FILE back;
        back.address_ = address;
        back.size_ = size;
    }

  private:
    std::optional<std::string> MapOpenFile(const std::string& path) {
        // A directory opens for reading, but its length says nothing about a file.
        struct stat status {};
        if (::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode))
            return "Input executable " + path + " is a directory\n";
        const off_t length = ::lseek(fd_, 0, SEEK_END);
        ::lseek(fd_, 0, SEEK_SET);
        if (length == 0) return "Input executable " + path + " is empty\n";
        // The image keeps its size in 32 bits: a larger file could not be unmapped whole.
        if (length > 0 && static_cast<UINT64>(length) > UINT32(~0u))
            return "Input executable " + path + " is larger than 4 GiB\n";
        void* p = length > 0 ? ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd_, 0) : MAP_FAILED;
        if (p == MAP_FAILED) return "Could not mmap input file " + path + "\n";
        address_ = p;
        size_ = static_cast<size_t>(length);
        return std::nullopt;
    }

    void CloseDescriptor() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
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

bool Refuse(const char* category, const std::string& text) {
    DUZ_Message(category, text);
    return false;
}

// What the steps of one read share: the file's bytes and what the earlier steps found in them.
struct ELF_READ {
    ELF_READ(IMG i, const std::string& n, const std::string& p) : img(i), imageName(n), path(p) {}

    IMG img;
    const std::string& imageName;
    const std::string& path;
    ELF_BYTES_VIEW file;
    bool elf32 = false;
    Elf32_Ehdr header32{};
    Elf64_Ehdr header{};                      // the ELF header in its 64-bit form
    std::vector<Elf64_Phdr> phdrs;           // the program headers, copied in their 64-bit forms
    const Elf64_Shdr* shdrs = nullptr;       // the section headers: in place (ELF64), else the image's copy
    std::vector<std::string_view> secNames;  // in the section-name table
};

// The bytes: an image of memory keeps its own (read in place, unbounded), the vDSO is read in
// place up to the end of its memory region, a file is mapped.
bool MapBytes(ELF_READ& read, MAPPED_FILE& mapping, bool* outFlag, void* memoryAddress) {
    const IMG img = read.img;
    const UINT8* bytes = nullptr;
    UINT64 size = 0;
    if (IMG_type(img) == IMG_TYPE_MEMORY) {
        bytes = reinterpret_cast<const UINT8*>(IMG_low_address(img));
        size = 0;
    } else {
        IMG_vdso_Set(img, false);
        if (read.imageName == "[vdso]" && memoryAddress) {
            OS_MEMORY_AT_ADDR_INFORMATION info{};
            const ADDRINT address = reinterpret_cast<ADDRINT>(memoryAddress);
            if (OS_QueryMemory(GetPid(), address, &info) != 0) return false;
            IMG_vdso_Set(img, true);
            bytes = static_cast<const UINT8*>(memoryAddress);
            // Only the bytes from the address to the end of its region.
            size = info.BaseAddress + info.MapSize > address ? info.BaseAddress + info.MapSize - address : 0;
        } else {
            if (std::optional<std::string> refusal = mapping.Map(read.path)) return Refuse("WARNING", *refusal);
            bytes = mapping.Bytes();
            size = mapping.Size();
        }
        if (MessageTypePhase.on())
            MessageTypePhase.Message("image " + read.path + " at " + hexstr(reinterpret_cast<uintptr_t>(bytes)) +
                                     " size " + std::to_string(size));
        if (mapping.Mapped() && outFlag && IMG_runtime_loaded(img)) *outFlag = true;
    }
    read.file = ELF_BYTES_VIEW(bytes, size);
    return true;
}

// The ELF header: identification, machine, class, the sizes of its entries, and the bounds of
// the header tables it points to.
bool ReadHeaders(ELF_READ& read) {
    const ELF_BYTES_VIEW& file = read.file;
    const std::string& path = read.path;
    Elf64_Ehdr& header = read.header;
    read.elf32 = file.Get<UINT8>(EI_CLASS) == UINT8(ELFCLASS32);
    const bool elf32 = read.elf32;
    const bool haveHeader = elf32 ? file.Read(0, &read.header32) : file.Read(0, &header);
    if (elf32 && haveHeader) header = ConvertEhdr(read.header32);

    DUZ_TRACE("IMAGE", "ELF Header " + (haveHeader ? DumpEhdr(header) : std::string("(truncated)")) + "\n");

    const UINT8* magic = file.At(0, SELFMAG);
    if (!magic || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
        return Refuse("WARNING", path + " : Not loaded since it has incorrect ELF identification.\n");
    if (!haveHeader) return Refuse("WARNING", path + " : Not loaded since its ELF header lies outside the file.\n");

    if (header.e_machine != EM_X86_64)
        return Refuse("WARNING", path + " : Not loaded. Image is not for the x86-64 architecture.\n");

    if (elf32) IMG_elfclass32_Set(read.img, true);

    const bool sizesOk = elf32 ? VerifyElfHeadersGeneric<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(read.header32, true)
                               : VerifyElfHeadersGeneric<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(header, true);
    if (!sizesOk)
        return Refuse("WARNING", path + " : Not loaded since one of its ELF headers has an unexpected size.\n");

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
    return true;
}

// The header tables in their 64-bit forms, the section-name table, and every section's name and
// bytes inside the file. The program headers are copied in either class (they are needed only
// during the read); the section headers of an ELF64 file are used in place, those of an ELF32
// file are converted into a copy that the image keeps.
bool ReadTables(ELF_READ& read) {
    const ELF_BYTES_VIEW& file = read.file;
    const std::string& path = read.path;
    const Elf64_Ehdr& header = read.header;
    const bool elf32 = read.elf32;
    const UINT64 phdrSize = elf32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    const UINT64 shdrSize = elf32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);

    read.phdrs.assign(header.e_phnum, Elf64_Phdr{});
    for (UINT32 i = 0; i < header.e_phnum; ++i) {
        if (elf32) {
            Elf32_Phdr p32{};
            file.Read(header.e_phoff + i * phdrSize, &p32);
            read.phdrs[i] = ConvertPhdr(p32);
        } else {
            file.Read(header.e_phoff + i * phdrSize, &read.phdrs[i]);
        }
    }
    if (elf32) {
        Elf64_Shdr* shs = static_cast<Elf64_Shdr*>(std::malloc(header.e_shnum * sizeof(Elf64_Shdr)));
        ASSERTX(shs != NULL);
        for (UINT32 i = 0; i < header.e_shnum; ++i) {
            Elf32_Shdr s32{};
            file.Read(header.e_shoff + i * shdrSize, &s32);
            shs[i] = ConvertShdr(s32);
        }
        IMG_converted_shdrs(read.img) = shs;
        read.shdrs = shs;
    } else {
        read.shdrs = reinterpret_cast<const Elf64_Shdr*>(file.At(header.e_shoff, header.e_shnum * shdrSize));
    }

    const Elf64_Shdr& strtabHeader = read.shdrs[header.e_shstrndx];
    const ELF_BYTES_VIEW names = file.Sub(strtabHeader.sh_offset, strtabHeader.sh_size);
    if (!names.Valid())
        return Refuse("WARNING", path + " : Not loaded since its section-name table lies outside the file.\n");
    const std::optional<std::string_view> strtabName = names.StringAt(strtabHeader.sh_name);
    const std::string_view tableName = strtabName.value_or("");
    const bool tableOk = strtabHeader.sh_type == SHT_STRTAB &&
                         (tableName == ".shstrtab" || (IMG_vdso(read.img) && tableName == ".fake_shstrtab") ||
                          (IMG_type(read.img) == IMG_TYPE_MEMORY && tableName == ".strtab"));
    if (!strtabName || !tableOk)
        return Refuse("IMAGE", "Invalid string table section type or name, type = " +
                                   std::to_string(strtabHeader.sh_type) + " name = " + std::string(tableName) + "\n");

    // Every section record owns a copy of its name, and names may overlap in the table (all of
    // them one long string): their bytes are bounded as the symbol tables' are. The search for
    // the names' ends stops with the bound too, so it reads at most the bound and one table.
    const UINT64 nameBytesLimit = NameBytesLimit(names.Size());
    UINT64 nameBytes = 0;
    read.secNames.assign(header.e_shnum, std::string_view());
    for (UINT32 i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& s = read.shdrs[i];
        std::optional<std::string_view> name = names.StringAt(s.sh_name);
        if (!name)
            return Refuse("WARNING", path + " : Not loaded since the name of section " + std::to_string(i) +
                                         " lies outside the section-name table.\n");
        nameBytes += name->size() + 1;
        if (nameBytes > nameBytesLimit)
            return Refuse("WARNING", path + " : Not loaded since its section names take more than " +
                                         std::to_string(nameBytesLimit) + " bytes.\n");
        read.secNames[i] = *name;
        if (s.sh_type != SHT_NOBITS && !file.Contains(s.sh_offset, s.sh_size))
            return Refuse("WARNING", path + " : Not loaded since section " + std::to_string(i) +
                                         " lies outside the file.\n");
    }
    return true;
}

// The image kind by the file type (an image of memory keeps its kind).
bool SetImageKind(const ELF_READ& read) {
    const IMG img = read.img;
    if (IMG_type(img) == IMG_TYPE_MEMORY) return true;
    switch (read.header.e_type) {
        case ET_REL:
            IMG_type_Set(img, IMG_TYPE_RELOCATABLE);
            return true;
        case ET_DYN:
            IMG_type_Set(img, IMG_TYPE_SHAREDLIB);
            return true;
        case ET_EXEC: {
            bool interp = false;
            for (const Elf64_Phdr& p : read.phdrs) interp = interp || p.p_type == PT_INTERP;
            IMG_type_Set(img, interp ? IMG_TYPE_DYNAMIC : IMG_TYPE_STATIC);
            return true;
        }
        default:
            return Refuse("WARNING", "assertion failed: e_type == ET_REL || e_type == ET_EXEC || e_type == ET_DYN\n");
    }
}

// One section record per section header, in table order, appended to the image.
bool MakeSections(const ELF_READ& read) {
    const IMG img = read.img;
    for (UINT32 i = 0; i < read.header.e_shnum; ++i) {
        const Elf64_Shdr& s = read.shdrs[i];
        const std::string_view name = read.secNames[i];
        DUZ_TRACE("IMAGE", SectionLine(i, name, s));
        SEC_CLASSIFY_INPUT in{i, &s, name, read.elf32, IMG_vdso(img), IMG_text_segment(img), read.imageName};
        SEC_CLASSIFICATION cls = ClassifySection(in);
        if (!cls.refusal.empty()) return Refuse("WARNING", cls.refusal);

        SEC sec = SEC_Alloc();
        const UINT8* data = s.sh_type == SHT_NOBITS ? nullptr : read.file.Base() + s.sh_offset;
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
    return true;
}

// The image-wide values: the global pointer, the init function, the entry point, and the
// control-flow properties of the notes.
void SetImageWideValues(const ELF_READ& read) {
    const IMG img = read.img;
    SEC got = IMG_FindSecByName(img, ".got");
    if (SEC_Valid(got)) IMG_gp(img) = SEC_vaddr_i(got);

    SEC dynamic = IMG_FindSecByName(img, ".dynamic");
    if (SEC_Valid(dynamic)) {
        // A ".dynamic" without bytes in the file (a separate debug-information file) has no entries.
        const ELF_BYTES_VIEW entries = SEC_BytesView(dynamic);
        const UINT64 entrySize = read.elf32 ? sizeof(Elf32_Dyn) : sizeof(Elf64_Dyn);
        const INT32 count = static_cast<INT32>(SEC_size_i(dynamic) / entrySize);
        for (INT32 k = 0; entries.Valid() && k < count; ++k) {
            UINT64 tag, value;
            if (read.elf32) {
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

    IMG_entry(img) = read.header.e_entry + (IMG_type(img) == IMG_TYPE_SHAREDLIB ? IMG_load_offset(img) : 0);

    std::vector<ELF_BYTES_VIEW> notes;
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec))
        if (SEC_name(sec)->starts_with(".note")) notes.push_back(SEC_BytesView(sec));
    const UINT32 bits = ScanNoteProperties(notes);
    if (bits & GNU_PROPERTY_X86_FEATURE_1_IBT) IMG_ibt_Set(img, true);
    if (bits & GNU_PROPERTY_X86_FEATURE_1_SHSTK) IMG_shstk_Set(img, true);
}

// Takes back what a refused read made after the image took over the bytes: the sections
// already appended, and the bytes.
void DropReadImage(IMG img) {
    while (SEC_valid(IMG_sec_head(img))) {
        SEC sec = IMG_sec_head(img);
        SEC_Unlink(sec);
        SEC_Free(sec);
    }
    IMG_first_sec(img) = SEC_Invalid();
    IMG_ReleaseBytes(img);
}

}  // namespace

void IMG_ReleaseBytes(IMG img) {
    if (IMG_owns_bytes(img)) MAPPED_FILE::Release(IMG_start_address(img), IMG_size_mapped(img));
    IMG_owns_bytes_Set(img, false);
    IMG_start_address(img) = nullptr;
    IMG_size_mapped(img) = 0;
}

namespace LEVEL_IMGIO {

bool IMG_ReadImage(IMG img, const std::string& imageName, const std::string& path, bool* outFlag, void* memoryAddress) {
    ELF_READ read(img, imageName, path);
    MAPPED_FILE mapping;
    if (!MapBytes(read, mapping, outFlag, memoryAddress) || !ReadHeaders(read) || !ReadTables(read)) return false;

    // The image takes over the bytes; a refusal from here on gives them back with the sections.
    IMG_InitOriginalImg(img, imageName, const_cast<UINT8*>(read.file.Base()), read.file.Size());
    mapping.HandOver(img);
    if (!SetImageKind(read) || !ProcessProgramHeaders(img, read.phdrs.data(), read.header.e_phnum) ||
        !MakeSections(read)) {
        DropReadImage(img);
        return false;
    }
    SetImageWideValues(read);
    return true;
}

}  // namespace LEVEL_IMGIO
