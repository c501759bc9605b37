#include "duz/debug_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <gelf.h>
#include <map>
#include <memory>
#include <new>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <dwarf.h>

#include "duz/debug_info_layout.h"
#include "duz/messages.h"
#include "duz/util.h"

namespace {
// Low addresses that a linker leaves in the debug information of code it discarded.
bool IsTombstone(Dwarf_Addr a) { return a == 0 || a >= ~Dwarf_Addr(1); }

// Tags whose children may hold the definition of a subprogram.
bool MayHoldSubprograms(int tag) {
    switch (tag) {
        case DW_TAG_compile_unit:
        case DW_TAG_partial_unit:
        case DW_TAG_subprogram:
        case DW_TAG_lexical_block:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_namespace:
        case DW_TAG_module:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
        case DW_TAG_interface_type:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
        case DW_TAG_with_stmt:
            return true;
        default:
            return false;
    }
}

bool InTypeUnit(Dwarf_Die* die) {
    uint8_t unitType;
    return dwarf_cu_info(die->cu, nullptr, &unitType, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
           (unitType == DW_UT_type || unitType == DW_UT_split_type);
}

// Whether the entry names, as its origin or specification (directly or through the entries it
// names so, as far as libdw follows them: sixteen steps), an entry of a type unit. libdw takes
// the entry's addresses and names from there (dwarf_attr_integrate, dwarf_lowpc, ...); type
// units hold no code, compilers never refer to them so, and the reader's bound on the
// abbreviation tables that libdw reads leaves type units out (LayoutIsBounded).
//
// A reference by signature (DW_FORM_ref_sig8) names a type unit's entry, whether or not the
// file has that unit: it is taken as one without asking libdw, whose look-up of a signature
// walks its table of signatures as far as the signatures it holds lead, and, for one that is
// not there, may walk far on each of the entry's look-ups. Entries that are not passed over
// here meet no such reference in the steps that libdw follows for them.
bool RefersIntoTypeUnit(Dwarf_Die* die) {
    Dwarf_Die mem;
    Dwarf_Attribute attr;
    for (int chain = 16; chain >= 0; --chain) {
        Dwarf_Attribute* origin = dwarf_attr(die, DW_AT_abstract_origin, &attr);
        if (!origin) origin = dwarf_attr(die, DW_AT_specification, &attr);
        if (!origin) return false;
        if (dwarf_whatform(origin) == DW_FORM_ref_sig8) return true;
        if (!(die = dwarf_formref_die(origin, &mem))) return false;
        if (InTypeUnit(die)) return true;
    }
    return false;
}

const char* AttrString(Dwarf_Die* die, unsigned name) {
    Dwarf_Attribute attr;
    return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// The name to match with the symbol tables: the linkage name where there is one.
const char* SubprogramName(Dwarf_Die* die) {
    const char* name = AttrString(die, DW_AT_linkage_name);
    if (!name) name = AttrString(die, DW_AT_MIPS_linkage_name);
    if (!name) name = AttrString(die, DW_AT_name);
    return name;
}

struct Range {
    Dwarf_Addr low;
    Dwarf_Addr high;
};

// The entry address of a subprogram with several ranges, when it names one.
bool EntryPc(Dwarf_Die* die, const std::vector<Range>& ranges, Dwarf_Addr& entry) {
    Dwarf_Attribute attr;
    if (!dwarf_attr(die, DW_AT_entry_pc, &attr)) return false;
    if (dwarf_formaddr(&attr, &entry) == 0) return true;
    // A constant is an offset from the entity's base address.
    Dwarf_Word offset;
    if (dwarf_formudata(&attr, &offset) != 0 || ranges.empty()) return false;
    Dwarf_Addr base = ranges.front().low;
    if (dwarf_lowpc(die, &base) != 0) base = ranges.front().low;
    entry = base + offset;
    return true;
}

// The directory of an open file as libdw finds it for the files the file names (the real path
// of the descriptor up to its last '/', kept); empty when it cannot be found.
std::string FileDirectory(int fd) {
    char* real = realpath(("/proc/self/fd/" + std::to_string(fd)).c_str(), nullptr);
    std::string directory = real && real[0] == '/' ? real : "";
    std::free(real);
    return directory.substr(0, directory.rfind('/') + 1);
}

// A Dwarf of no units and no strings, read from a small ELF image in memory, that stands for
// "looked for the alternate file, found none". Handed to libdw with dwarf_setalt, it makes libdw
// take the alternate file as found: it never looks for one itself, and every attribute that
// refers to the alternate file gives nothing (an entry offset outside its units, a string of a
// .debug_str it does not have). libdw takes an ELF image for debug information only when
// .debug_info, .debug_line or .debug_frame has bytes: the image has a .debug_info of four zero
// bytes, too short for a unit's header, so that libdw finds no unit there. Ended after the Dwarf
// it is handed to (libdw ends only an alternate file it opened itself).
class NO_ALTERNATE {
  public:
    NO_ALTERNATE() {
        static const char names[] = "\0.debug_info\0.shstrtab";
        const size_t infoAt = sizeof(Elf64_Ehdr), namesAt = infoAt + 4, headersAt = (namesAt + sizeof names + 7) / 8 * 8;
        image_.assign(headersAt + 3 * sizeof(Elf64_Shdr), 0);
        Elf64_Ehdr ehdr{};
        std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
        ehdr.e_ident[EI_CLASS] = ELFCLASS64;
        ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
        ehdr.e_ident[EI_VERSION] = EV_CURRENT;
        ehdr.e_type = ET_EXEC;
        ehdr.e_machine = EM_X86_64;
        ehdr.e_version = EV_CURRENT;
        ehdr.e_shoff = headersAt;
        ehdr.e_ehsize = sizeof(Elf64_Ehdr);
        ehdr.e_shentsize = sizeof(Elf64_Shdr);
        ehdr.e_shnum = 3;
        ehdr.e_shstrndx = 2;
        std::memcpy(image_.data(), &ehdr, sizeof ehdr);
        std::memcpy(image_.data() + namesAt, names, sizeof names);
        Elf64_Shdr info{}, strings{};
        info.sh_name = 1;
        info.sh_type = SHT_PROGBITS;
        info.sh_offset = infoAt;
        info.sh_size = 4;
        info.sh_addralign = 1;
        strings.sh_name = 13;
        strings.sh_type = SHT_STRTAB;
        strings.sh_offset = namesAt;
        strings.sh_size = sizeof names;
        strings.sh_addralign = 1;
        std::memcpy(image_.data() + headersAt + sizeof(Elf64_Shdr), &info, sizeof info);
        std::memcpy(image_.data() + headersAt + 2 * sizeof(Elf64_Shdr), &strings, sizeof strings);
        elf_version(EV_CURRENT);
        elf_ = elf_memory(image_.data(), image_.size());
        if (elf_) dbg_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    }
    ~NO_ALTERNATE() {
        if (dbg_) dwarf_end(dbg_);
        if (elf_) elf_end(elf_);
    }
    NO_ALTERNATE(const NO_ALTERNATE&) = delete;
    NO_ALTERNATE& operator=(const NO_ALTERNATE&) = delete;
    // Null when libdw could not read the image (no memory).
    Dwarf* Get() const { return dbg_; }

  private:
    std::vector<char> image_;  // libelf reads the image in place
    Elf* elf_ = nullptr;
    Dwarf* dbg_ = nullptr;
};
}  // namespace

struct DEBUG_INFO_FILE::Impl {
    int fd = -1;
    Dwarf* dbg = nullptr;
    // The file as libelf and libdw read it (PadSections): a private mapping of it followed by
    // zero bytes, at least a page, in memory of the reader's own; the Elf read from it, and
    // copies of the sections that libelf does not hand out in place (inflated ones), each
    // followed by kPadding zero bytes. libdw 0.188 reads a few bytes past the end of a debug
    // section in some cut layouts (a line program's unit that ends inside its header, a last
    // attribute whose value would start at the end of .debug_info): they meet zeros, which end
    // a number or a string, instead of another mapping or the end of a heap block.
    unsigned char* image = nullptr;
    size_t imageSize = 0;  // the mapping's length
    Elf* elf = nullptr;
    std::vector<std::unique_ptr<unsigned char[]>> copies;
    static constexpr size_t kPadding = 64;
    DEBUG_INFO_FILE::INFLATIONS inflations;  // kept after End
    std::string path;
    DEBUG_SECTION rangesSection, rnglistsSection, typesSection;

    // Line tables by their offset in .debug_line: the table, or null when libdw could not
    // read it or it has no rows (UnitLines).
    std::unordered_map<Dwarf_Word, Dwarf_Lines*> lineTables;

    // Address ranges of the units, for addresses that .debug_aranges does not cover; built on
    // first need (BuildUnitRanges).
    struct UnitRange {
        Dwarf_Addr low;
        Dwarf_Addr high;
        Dwarf_Die unit;
        Dwarf_Lines* lines;  // the unit's line table; null when it has none
    };
    // Addresses [low, high) and the position of a sorted unit range.
    struct Piece {
        Dwarf_Addr low;
        Dwarf_Addr high;
        size_t rank;
    };
    int arangesReadable = -1;  // not asked yet
    bool unitRangesBuilt = false;
    std::vector<UnitRange> unitRanges;
    std::vector<Piece> linePieces;

    // The alternate debug file that .gnu_debugaltlink names (dwz's file of the entries and
    // strings that several files share), opened by the reader and handed to libdw; null when
    // there is none (SettleAlternate). Ended after the file that refers to it, as is the empty
    // Dwarf that libdw has in its place when there is none.
    std::unique_ptr<Impl> alternate;
    std::unique_ptr<NO_ALTERNATE> noAlternate;

    ~Impl() { End(); }

    // Ends the debug information: the file's, then the alternate file's or its stand-in.
    void End() {
        if (dbg) dwarf_end(dbg);
        dbg = nullptr;
        alternate.reset();
        noAlternate.reset();
        if (elf) elf_end(elf);
        elf = nullptr;
        copies.clear();
        if (image) ::munmap(image, imageSize);
        image = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Reads the debug information of the file open at fd and checks it; false, with the file
    // ended, when it has none to read or it is passed over. The listed file and its alternate
    // file go through the same steps and walks: only a listed file is refused as a relocatable
    // object (libdw applies no relocations, so that its code's addresses and names would be
    // wrong; an alternate file gives names and origins, no addresses), and only a listed file's
    // alternate file is followed.
    bool Read(bool listed, const unsigned char* listedIdent = nullptr) {
        if (!Begin(listedIdent)) {
            End();
            return false;
        }
        GElf_Ehdr ehdr;
        if (!gelf_getehdr(elf, &ehdr) || (listed && ehdr.e_type == ET_REL) || !SettleAlternate(listed)) {
            End();
            return false;
        }
        rangesSection = DebugSection(elf, ".debug_ranges");
        rnglistsSection = DebugSection(elf, ".debug_rnglists");
        typesSection = DebugSection(elf, ".debug_types");
        if (!LayoutIsBounded()) {
            End();
            return false;
        }
        return true;
    }

    // Settles the alternate file before any attribute can refer to it. Left to itself, libdw
    // would look for it on the first such attribute (a name, an origin, a unit's compilation
    // directory read with its line table), with a blocking open of whatever the paths it tries
    // hold (a named pipe would hang it for ever) and without the layout checks. The reader
    // tries the same paths (AlternatePaths) and keeps, as libdw does, to the first it can open,
    // but opens only a regular file, and hands libdw the file only when its debug information
    // can be read and passes the checks that the file itself passes (LayoutIsBounded);
    // otherwise libdw gets none (NO_ALTERNATE). An alternate file's own alternate (dwz writes
    // none) is not followed. False only when the stand-in cannot be made (no memory): libdw
    // would then look for the file itself.
    bool SettleAlternate(bool follow) {
        const char* name;
        const void* id;
        const ssize_t idLength = dwelf_dwarf_gnu_debugaltlink(dbg, &name, &id);
        if (idLength <= 0) return true;  // libdw has nothing to look for either
        noAlternate = std::make_unique<NO_ALTERNATE>();
        if (!noAlternate->Get()) return false;
        dwarf_setalt(dbg, noAlternate->Get());
        if (!follow) {
            DUZ_TRACE("WARNING", path + " : The alternate debug file that this alternate file names is not read.\n");
            return true;
        }
        for (const std::string& candidate :
             AlternatePaths(name, static_cast<const unsigned char*>(id), static_cast<size_t>(idLength), FileDirectory(fd))) {
            bool notRegular;
            const int altFd = OpenRegularFile(candidate, &notRegular);
            if (altFd < 0) {
                if (notRegular)
                    DUZ_TRACE("WARNING", path + " : The alternate debug file " + candidate +
                                             " is passed over since it is not a regular file.\n");
                continue;
            }
            auto alt = std::make_unique<Impl>();
            alt->fd = altFd;
            alt->path = candidate;
            if (!alt->Read(false, image)) return true;
            dwarf_setalt(dbg, alt->dbg);
            alternate = std::move(alt);
            return true;
        }
        return true;
    }

    // Limits on what libdw may be asked to read, as multiples of what the file holds. libdw
    // reads a unit's abbreviation table anew for each unit and keeps what it read (some fifty
    // bytes an entry), and reads an entry of the tree, or looks up one of its attributes, in
    // steps of its abbreviation's attributes: files whose units would make it read more
    // abbreviation entries than the units and tables have bytes, or an abbreviation with more
    // attributes than any compiler writes, are passed over. Real files stay far below (gcc and
    // clang, DWARF 4 and 5, type units, link-time optimisation, dwz, Debian's debug files): at
    // most a twentieth of an entry and under one byte of abbreviations per byte, fourteen
    // attributes, nine without bytes.
    static constexpr uint64_t kAbbrevBytesPerByte = 16;  // abbreviation bytes read per byte
    static constexpr uint64_t kMostAttributes = 64;       // attributes of one abbreviation
    static constexpr uint64_t kMostEmptyAttributes = 32;  // of them, attributes without bytes
    // libdw measures the names of a line program's header and writes out every relative file
    // name after its directory's name; the reader measures each unit's compilation directory,
    // which stands for directory 0 before DWARF 5. Files whose names would cost more bytes than
    // this many times the file's size are passed over: a long directory that many entries name
    // costs the product of the two. Real files spend at most three times their size (a
    // compressed one; uncompressed ones under once).
    static constexpr uint64_t kNameBytesPerByte = 32;
    // dwarf_begin inflates the compressed debug sections whole: files whose sections would
    // inflate to more than this many times the file's size are passed over before it. Real
    // compressed files (Debian's debug files, gcc -gz, objcopy --compress-debug-sections) inflate
    // to at most thirteen times their size, most under four times; zeros inflate a
    // thousandfold.
    static constexpr uint64_t kInflatedBytesPerByte = 64;
    uint64_t fileSize = 0;

    // libdw enters the signature of each type unit it comes to in a table of its own
    // (SignatureSteps): signatures chosen to collide there cost it the square of their count,
    // inside dwarf_get_units. Files whose signatures would cost more than 16 slots visited for
    // each type unit, and 1024 more, are passed over before libdw comes to their units. The
    // hashes that compilers take as signatures cost about 5 a unit (gcc and clang, DWARF 4 and
    // 5); random ones never reach 7.
    static constexpr uint64_t kSignatureSteps = 16;       // slots visited per type unit
    static constexpr uint64_t kSignatureStepsSlack = 1024;

    void PassOver(const std::string& why) { DUZ_TRACE("WARNING", path + " : Debug information passed over since " + why + ".\n"); }

    // dwarf_begin_elf on the opened file, read from a padded mapping (PadSections), unless it
    // is not little-endian (IdentIsReadable) or what it would inflate is too much; false when
    // libdw has nothing to read. listedIdent: for an alternate file, the listed file's e_ident.
    bool Begin(const unsigned char* listedIdent) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
        fileSize = static_cast<uint64_t>(st.st_size);
        if (!MapPadded() || !IdentIsReadable(listedIdent)) return false;
        elf_version(EV_CURRENT);
        elf = elf_memory(reinterpret_cast<char*>(image), fileSize);
        if (!elf || !NamesAreReadable()) return false;
        // The sections libdw will take, listed once the names are known to be cheap to look up.
        const std::vector<LIBDW_SECTION> sections = LibdwSections(elf);
        if (!HeadersLieApart(sections) || !InflationIsBounded(sections) || !PadSections(sections)) return false;
        dbg = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
        return dbg != nullptr;
    }

    // Maps the file privately, read-only, with a page of zeros after the page that holds its
    // end: a read past the end of a section that ends the file meets zeros. No copy of the file.
    bool MapPadded() {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        if (fileSize > SIZE_MAX - 2 * page) return false;
        const size_t fileMapped = (fileSize + page - 1) / page * page;
        void* region = ::mmap(nullptr, fileMapped + page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return false;
        image = static_cast<unsigned char*>(region);
        imageSize = fileMapped + page;
        return ::mmap(image, fileMapped, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
    }

    // Makes the mapping of the file writable, once: libelf reads the section headers of an
    // image in memory in place, and writes there what it changes in them (a section inflated,
    // the flags PadSections sets). The mapping is private: the writes stay in the process, and
    // only a file with compressed sections or GNU-form names has its mapping made writable (a
    // writable private mapping may be charged in full against the system's commit limit).
    bool writable = false;
    bool MakeWritable() {
        if (!writable) {
            const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
            writable = ::mprotect(image, imageSize - page, PROT_READ | PROT_WRITE) == 0;
        }
        return writable;
    }

    // Whether the file is little-endian (EI_DATA ELFDATA2LSB) and, for an alternate file, of the
    // listed file's class. The image model reads every file little-endian, but libelf and libdw
    // follow EI_DATA: a file that says big-endian (or names no order) would have its section
    // table and debug information read otherwise than the reader's layout checks read them, so
    // that the checks would bound nothing. Such a file's debug information is passed over before
    // libelf reads it; so is an alternate file whose class differs from the listed file's. A
    // file without the ELF magic is left to libelf, which finds nothing there.
    bool IdentIsReadable(const unsigned char* listedIdent) {
        if (fileSize < EI_NIDENT || std::memcmp(image, ELFMAG, SELFMAG) != 0) return true;
        const unsigned data = image[EI_DATA], elfClass = image[EI_CLASS];
        if (data != ELFDATA2LSB) {
            PassOver("its EI_DATA is " + std::to_string(data) + ", not ELFDATA2LSB (little-endian)");
            return false;
        }
        if (listedIdent && elfClass != listedIdent[EI_CLASS]) {
            PassOver("its EI_CLASS is " + std::to_string(elfClass) + ", not the listed file's " +
                     std::to_string(listedIdent[EI_CLASS]));
            return false;
        }
        return true;
    }

    // Makes every section that libdw takes lie in memory of the reader's own followed by zero
    // bytes: sections that libelf hands out in place lie in the padded mapping; the others (a
    // compressed section, which libdw would inflate into a heap block of exactly its size, or
    // one that libelf copies to align it) go into a block of kPadding more bytes, and the
    // section's data points there, so that libdw finds it inflated. Only the sections that
    // libdw keeps are touched: the first of each name that has bytes once inflated, as libdw
    // takes them (a later one of a name it has filled, libdw leaves alone).
    //
    // A compressed section is inflated once, each inflation counted against the bound as it
    // happens (Spend): by the reader, straight into the padded block, when it holds one zlib
    // stream that fills the size its header gives, which libelf takes in the same way;
    // otherwise by libelf, as libdw would (elf_compress, elf_compress_gnu), and copied (the rare
    // stream libelf takes otherwise, or refuses: then the section is made SHT_NOBITS, which
    // libdw passes over as it passes over one that fails, without inflating it again). A section
    // of the GNU form (".zdebug_") is made SHF_ALLOC once inflated, so that libdw's
    // elf_compress_gnu, which it calls on every such section, refuses it rather than inflate an
    // inflated section that starts as a compressed one. False when the inflation would pass the
    // bound, or a block cannot be allocated or the mapping made writable.
    bool PadSections(const std::vector<LIBDW_SECTION>& sections) {
        bool filled[kLibdwSlots] = {};
        for (const auto& [scn, gnuName, slot] : sections) {
            if (filled[slot]) continue;
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr)) continue;
            if ((gnuName || (shdr.sh_flags & SHF_COMPRESSED)) && !MakeWritable()) return false;
            bool inflated = false;
            if (shdr.sh_flags & SHF_COMPRESSED) {
                if (!InflateInto(scn, shdr, false, &inflated)) return false;
                if (!inflated) {
                    GElf_Chdr chdr;  // as libelf reads it, right before it inflates
                    if (gelf_getchdr(scn, &chdr) && chdr.ch_type == ELFCOMPRESS_ZLIB && !Spend(chdr.ch_size)) return false;
                    if (elf_compress(scn, 0, 0) < 0) {
                        shdr.sh_type = SHT_NOBITS;
                        gelf_update_shdr(scn, &shdr);
                        continue;
                    }
                    ++inflations.byLibelf;
                }
            } else if (gnuName && !(shdr.sh_flags & SHF_ALLOC)) {
                if (!InflateInto(scn, shdr, true, &inflated)) return false;
                if (!inflated) {
                    Elf_Data* raw = elf_getdata(scn, nullptr);  // as libelf reads it
                    uint64_t size;
                    if (raw && GnuCompressedSize(raw->d_buf, raw->d_size, &size) && !Spend(size)) return false;
                    if (elf_compress_gnu(scn, 0, 0) == 1) ++inflations.byLibelf;  // as libdw, whatever it gives
                }
            }
            if (gnuName && gelf_getshdr(scn, &shdr)) {
                shdr.sh_flags |= SHF_ALLOC;
                gelf_update_shdr(scn, &shdr);
            }
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (!data || !data->d_buf || data->d_size == 0) continue;
            filled[slot] = true;
            if (inflated) continue;
            const auto at = reinterpret_cast<uintptr_t>(data->d_buf), start = reinterpret_cast<uintptr_t>(image);
            if (at >= start && at - start < fileSize) continue;  // in place: the mapping's zeros follow the file
            unsigned char* copy = NewPadded(data->d_size);
            if (!copy) return false;
            std::memcpy(copy, data->d_buf, data->d_size);
            data->d_buf = copy;
        }
        return true;
    }

    // A block of size bytes and kPadding zero bytes after them, kept until the end; null when
    // it cannot be allocated.
    unsigned char* NewPadded(size_t size) {
        if (size > SIZE_MAX - kPadding) return nullptr;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size + kPadding]);
        if (!block) return nullptr;
        std::memset(block.get() + size, 0, kPadding);
        copies.push_back(std::move(block));
        return copies.back().get();
    }

    // Inflates a compressed section (SHF_COMPRESSED, or the GNU form) into a padded block when
    // it is one that libelf 0.188 inflates and its bytes are one zlib stream that fills exactly
    // the size its header gives, all of them read; the section then holds the block, as libelf
    // leaves a section it inflated (SHF_COMPRESSED cleared, the header's size and alignment).
    // *inflated false otherwise, the section untouched. False when the inflation would pass the
    // bound (Spend) or the block cannot be allocated.
    bool InflateInto(Elf_Scn* scn, GElf_Shdr shdr, bool gnu, bool* inflated) {
        *inflated = false;
        if ((shdr.sh_flags & SHF_ALLOC) || shdr.sh_type == SHT_NULL) return true;  // libelf refuses these
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || !data->d_buf) return true;
        uint64_t size = 0, align = 1;
        size_t header = 0;
        if (gnu) {
            header = 12;
            if (!GnuCompressedSize(data->d_buf, data->d_size, &size)) return true;
            // libelf's bound on the GNU form: the header, zlib's and one block's overhead.
            if (size > UINT64_MAX - 23 || size + 23 < data->d_size) return true;
        } else {
            GElf_Chdr chdr;
            if (!gelf_getchdr(scn, &chdr) || chdr.ch_type != ELFCOMPRESS_ZLIB ||
                (chdr.ch_addralign & (chdr.ch_addralign - 1)) != 0)
                return true;
            header = gelf_getclass(elf) == ELFCLASS32 ? sizeof(Elf32_Chdr) : sizeof(Elf64_Chdr);
            size = chdr.ch_size;
            align = chdr.ch_addralign;
            if (data->d_size < header) return true;
        }
        const size_t in = data->d_size - header;
        // Sizes zlib takes in one call; a stream whose output would be more than 1032 times its
        // input (zlib's greatest ratio) is refused by libelf before it inflates.
        if (size == 0 || size > UINT32_MAX || in > UINT32_MAX || size / 1032 > in) return true;
        if (!Spend(size)) return false;
        unsigned char* block = NewPadded(size);
        if (!block) return false;
        z_stream z{};
        z.next_in = static_cast<Bytef*>(data->d_buf) + header;
        z.avail_in = static_cast<uInt>(in);
        z.next_out = block;
        z.avail_out = static_cast<uInt>(size);
        bool whole = inflateInit(&z) == Z_OK;
        if (whole) {
            whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
            inflateEnd(&z);
        }
        if (!whole) {  // left to libelf, which counts it again
            copies.pop_back();
            inflatedBytes -= size;
            return true;
        }
        data->d_buf = block;
        data->d_size = size;
        data->d_type = ELF_T_BYTE;
        data->d_align = align;
        shdr.sh_flags &= ~static_cast<uint64_t>(SHF_COMPRESSED);
        shdr.sh_size = size;
        shdr.sh_addralign = align;
        gelf_update_shdr(scn, &shdr);
        *inflated = true;
        ++inflations.byReader;
        return true;
    }

    // Whether the compressed debug sections that dwarf_begin would inflate stay within
    // kInflatedBytesPerByte times the file's size, as their headers give their sizes before
    // anything is inflated. Each inflation is counted again as it happens (Spend).
    bool InflationIsBounded(const std::vector<LIBDW_SECTION>& sections) {
        inflationBound = fileSize > UINT64_MAX / kInflatedBytesPerByte ? UINT64_MAX : kInflatedBytesPerByte * fileSize;
        const uint64_t total = InflatedDebugBytes(sections);
        if (total <= inflationBound) return true;
        PassOverInflation(total);
        return false;
    }
    void PassOverInflation(uint64_t total) {
        PassOver("its compressed debug sections would inflate to " + std::to_string(total) + " bytes, more than " +
                 std::to_string(kInflatedBytesPerByte) + " times its " + std::to_string(fileSize) + " bytes");
    }
    // Counts an inflation of size bytes, the size read right before it happens: whatever libelf
    // has written since in the headers it reads in place, all the inflations of the file stay
    // within the bound. False, the file passed over, when this one would pass it.
    uint64_t inflationBound = 0, inflatedBytes = 0;
    bool Spend(uint64_t size) {
        if (size <= inflationBound - inflatedBytes) {
            inflatedBytes += size;
            return true;
        }
        PassOverInflation(SaturatedSum(inflatedBytes, size));
        return false;
    }

    // Whether libelf and libdw can look up the section names at no more than their own cost.
    // elf_strptr inflates a compressed section-name table in full (whatever the bound on the
    // debug sections), and checks each name by looking back for a NUL from the table's end: a
    // table that does not end with one costs each look-up its whole unended tail. libdw
    // measures each section's name for each of the names it reads: names that overlap in the
    // table (every section named by one long string) would cost it the product of their number
    // and their length. The debug information of such a file is passed over before libelf looks
    // up a name, when the names' bytes, as many as the sections name, pass four times the table
    // and 16 MiB (the bound the image model puts on a listed file's names). The listing itself
    // does not use libelf.
    bool NamesAreReadable() {
        GElf_Shdr shdr;
        Elf_Scn* scn = NamesSection();
        if (!scn || !gelf_getshdr(scn, &shdr)) return true;  // libelf finds no names
        if (shdr.sh_flags & SHF_COMPRESSED) {
            PassOver("its section-name table is compressed");
            return false;
        }
        // libelf gives names only from a string table that lies in the file.
        if (shdr.sh_type != SHT_STRTAB || shdr.sh_size == 0 || shdr.sh_offset >= fileSize ||
            shdr.sh_size > fileSize - shdr.sh_offset)
            return true;
        const DEBUG_SECTION table{image + shdr.sh_offset, shdr.sh_size};
        if (table.data[table.size - 1] != 0) {
            PassOver("its section-name table does not end with a NUL");
            return false;
        }
        const uint64_t bound = SaturatedSum(table.size > UINT64_MAX / 4 ? UINT64_MAX : 4 * table.size, kNamesSlack);
        uint64_t bytes = 0;
        for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
            GElf_Shdr named;
            if (!gelf_getshdr(section, &named) || named.sh_name >= table.size) continue;
            // Measured no further than the bound: the scan costs at most the bound.
            bytes += BoundedLength(reinterpret_cast<const char*>(table.data) + named.sh_name, {table}, bound - bytes) + 1;
            if (bytes > bound) {
                PassOver("its section names take more than " + std::to_string(bound) + " bytes");
                return false;
            }
        }
        return true;
    }
    static constexpr uint64_t kNamesSlack = uint64_t(16) << 20;

    // The section-name table as libelf finds it; null when there is none.
    Elf_Scn* NamesSection() const {
        size_t names;
        return elf_getshdrstrndx(elf, &names) == 0 ? elf_getscn(elf, names) : nullptr;
    }

    // Whether the bytes that libelf reads in place and may write there, the ELF header and the
    // section header table, lie outside the sections that the reader and libdw read: the
    // section names and the debug sections. libelf writes a section's header as it inflates
    // it, and the reader writes the headers of the sections it inflates or marks: laid over
    // another section's bytes, such a write would change what was checked there (a compressed
    // section's size, a name). The debug information of a file where one does is passed over
    // before anything is written.
    bool HeadersLieApart(const std::vector<LIBDW_SECTION>& sections) {
        GElf_Ehdr ehdr;
        size_t count, names;
        if (!gelf_getehdr(elf, &ehdr) || elf_getshdrnum(elf, &count) != 0) return true;  // libelf reads nothing more
        const bool elf32 = gelf_getclass(elf) == ELFCLASS32;
        const uint64_t headerEnd = elf32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr);
        const uint64_t entry = elf32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
        const uint64_t tableStart = ehdr.e_shoff,
                       tableEnd = SaturatedSum(tableStart, count > UINT64_MAX / entry ? UINT64_MAX : count * entry);
        std::vector<Elf_Scn*> read;
        if (Elf_Scn* scn = NamesSection()) read.push_back(scn);
        for (const LIBDW_SECTION& section : sections) read.push_back(section.scn);
        for (Elf_Scn* scn : read) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr) || shdr.sh_type == SHT_NOBITS || shdr.sh_size == 0) continue;
            const uint64_t start = shdr.sh_offset, end = SaturatedSum(start, shdr.sh_size);
            const char* over = start < headerEnd                          ? "its ELF header"
                               : start < tableEnd && tableStart < end && count > 0 ? "its section header table"
                                                                                   : nullptr;
            if (!over) continue;
            const char* name = elf_getshdrstrndx(elf, &names) == 0 ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
            PassOver("its section " + std::string(name ? name : "") + " (" + std::to_string(elf_ndxscn(scn)) +
                     ") lies over " + over);
            return false;
        }
        return true;
    }

    // Whether libdw's reading of the file's units and line programs stays within a fixed
    // multiple of their size (see the limits above). The units' line programs may not
    // overlap: libdw reads each program at its own offset and keeps its rows, so programs
    // nested in each other would be read and kept once for each level of the nesting.
    bool LayoutIsBounded() {
        Elf* elf = dwarf_getelf(dbg);
        if (!ReadsStayInSections(elf) || !SignaturesAreBounded(elf)) return false;
        const DEBUG_SECTION info = DebugSection(elf, ".debug_info"), abbrev = DebugSection(elf, ".debug_abbrev"),
                            line = DebugSection(elf, ".debug_line");
        const uint64_t size = info.size + abbrev.size;
        // The units' headers alone (dwarf_next_unit): libdw reads the first entry of each unit
        // before DWARF 5, its abbreviation included, as soon as it knows of the unit. Type
        // units do not count: the reader never reads their entries (ForEachUnit,
        // RefersIntoTypeUnit, SourceLocation).
        ABBREV_TABLES tables(abbrev);
        uint64_t entries = 0, bytes = 0, attributes = 0, empty = 0;
        Dwarf_Off next;
        size_t headerSize;
        Dwarf_Half version;
        Dwarf_Off abbrevOffset;
        uint8_t addressSize, offsetSize;
        for (Dwarf_Off off = 0; dwarf_next_unit(dbg, off, &next, &headerSize, &version, &abbrevOffset, &addressSize,
                                                &offsetSize, nullptr, nullptr) == 0;
             off = next) {
            if (version < 2 || version > 5) break;  // libdw stops at such a unit
            const uint64_t typeAt = off + (offsetSize == 8 ? 12 : 4) + 2;
            const unsigned unitType = version >= 5 && typeAt < info.size ? unsigned{info.data[typeAt]} : unsigned{DW_UT_compile};
            if (unitType != DW_UT_type && unitType != DW_UT_split_type) {
                const ABBREV_TABLES::Extent table = tables.From(abbrevOffset);
                entries += table.entries;
                bytes += table.bytes;
                attributes = std::max(attributes, table.attributes);
                empty = std::max(empty, table.emptyAttributes);
            }
            if (next == static_cast<Dwarf_Off>(-1)) break;
        }
        if (entries > size || bytes > kAbbrevBytesPerByte * size) {
            PassOver("its units would read their abbreviation tables " + std::to_string(entries) + " entries (" +
                     std::to_string(bytes) + " bytes) in all, more than " + std::to_string(size) +
                     " bytes of units and tables allow");
            return false;
        }
        if (attributes > kMostAttributes || empty > kMostEmptyAttributes) {
            PassOver("an abbreviation of its units has " + std::to_string(attributes) + " attributes (at most " +
                     std::to_string(kMostAttributes) + "), or " + std::to_string(empty) + " that take no bytes (at most " +
                     std::to_string(kMostEmptyAttributes) + ")");
            return false;
        }
        // The line programs the units name, read when the units' lines are asked for, and what
        // their names cost (kNameBytesPerByte).
        const LINE_NAME_STRINGS strings{DebugSection(elf, ".debug_str"), DebugSection(elf, ".debug_line_str"),
                                        DebugSection(elf, ".debug_str_offsets"),
                                        alternate ? DebugSection(dwarf_getelf(alternate->dbg), ".debug_str")
                                                  : DEBUG_SECTION{}};
        uint64_t budget = kNameBytesPerByte * fileSize;
        bool namesBounded = true;
        std::vector<std::pair<uint64_t, uint64_t>> programs;  // [start, end) of each distinct one
        // By program: the longest compilation directory of the units that name it (libdw takes
        // the first unit's that asks), and whether units of four-byte addresses and of others do.
        struct Readers {
            uint64_t compDir = 0;
            bool four = false, other = false;
        };
        std::unordered_map<Dwarf_Word, Readers> readers;
        Dwarf_CU* cu = nullptr;
        uint8_t unitType;
        Dwarf_Die unit;
        // The bases of the units' string offsets, and of the line programs' (AnOffsetIsTheEnd).
        std::vector<STR_OFFSETS_BASE> strBases;
        const uint64_t defaultStrBase = DefaultStrOffsetsBase(strings.strOffsets);
        while (dwarf_get_units(dbg, cu, &cu, &version, &unitType, &unit, nullptr) == 0 && !InTypesSection(unit)) {
            Dwarf_Attribute attr;
            Dwarf_Word offset;
            uint64_t end;
            // A type unit's entries, its first one included, are never read (see above).
            if (unitType == DW_UT_type || unitType == DW_UT_split_type) continue;
            uint8_t unitAddressSize = 0, unitOffsetSize = 4;
            dwarf_cu_info(unit.cu, nullptr, nullptr, nullptr, nullptr, nullptr, &unitAddressSize, &unitOffsetSize);
            strBases.push_back({dwarf_attr(&unit, DW_AT_str_offsets_base, &attr) && dwarf_formudata(&attr, &offset) == 0
                                    ? offset
                                    : version < 5 ? 0 : defaultStrBase,
                                unitOffsetSize == 8 ? 8u : 4u});
            if (!dwarf_attr(&unit, DW_AT_stmt_list, &attr) || dwarf_formudata(&attr, &offset) != 0) continue;
            auto [it, fresh] = readers.try_emplace(offset);
            if (fresh && LineProgramEnd(line, offset, &end)) programs.push_back({offset, end});
            const uint64_t compDir = CompDirLength(&unit, info, strings, budget);
            if (compDir > budget) namesBounded = false;
            budget -= std::min(budget, compDir);
            it->second.compDir = std::max(it->second.compDir, compDir);
            (unitAddressSize == 4 ? it->second.four : it->second.other) = true;
        }
        std::sort(programs.begin(), programs.end());
        for (size_t i = 1; i < programs.size(); ++i)
            if (programs[i].first < programs[i - 1].second) {
                PassOver("the line programs of its units overlap (the program at " + hexstr(programs[i].first) +
                         " starts inside the one at " + hexstr(programs[i - 1].first) + ")");
                return false;
            }
        // The programs do not overlap: reading them all, each once, is linear in their size.
        for (size_t i = 0; namesBounded && i < programs.size(); ++i) {
            const Readers& r = readers[programs[i].first];
            for (unsigned size : {4u, 8u})
                if ((size == 4 ? r.four : r.other) &&
                    !CountLineNames(line, programs[i].first, size, r.compDir, strings, &budget, &strBases))
                    namesBounded = false;
        }
        if (!namesBounded) {
            PassOver("the names of its line tables would cost more than " + std::to_string(kNameBytesPerByte) +
                     " times its " + std::to_string(fileSize) + " bytes");
            return false;
        }
        // libdw takes a string offset equal to the size of .debug_str: the string would be read
        // from the section's end on. The bases are the units' and, for line programs that name
        // strings by index, 0 (CountLineNames).
        if (strings.str.data && AnOffsetIsTheEnd(strings.strOffsets, strings.str.size, strBases)) {
            PassOver("an offset in its .debug_str_offsets is the end of its .debug_str");
            return false;
        }
        return true;
    }

    // The length of the unit's compilation directory, as far as cap + 1 bytes. One in the
    // alternate file is measured there, when libdw has the alternate file (SettleAlternate
    // came first); without it libdw finds none.
    static uint64_t CompDirLength(Dwarf_Die* unit, DEBUG_SECTION info, const LINE_NAME_STRINGS& strings, uint64_t cap) {
        Dwarf_Attribute attr;
        if (!dwarf_attr(unit, DW_AT_comp_dir, &attr)) return 0;
        const unsigned form = dwarf_whatform(&attr);
        if ((form == DW_FORM_GNU_strp_alt || form == DW_FORM_strp_sup) && !strings.altStr.data) return 0;
        const char* dir = dwarf_formstring(&attr);
        return dir ? BoundedLength(dir, {info, strings.str, strings.lineStr, strings.altStr}, cap) : 0;
    }

    // Whether libdw reads the file's string sections and type-unit headers within their bytes.
    // It hands out strings of .debug_str and .debug_line_str as pointers that it, and the
    // reader, measure up to their NUL: a section whose last string has none would be read past
    // its end (and past the file's mapping, when it ends the file at a page boundary). So would
    // a unit header that the end of .debug_types cuts (TypesHeadersFit), and a
    // .debug_str_offsets shorter than the length that starts its table.
    bool ReadsStayInSections(Elf* elf) {
        for (const char* name : {".debug_str", ".debug_line_str"}) {
            const DEBUG_SECTION strings = DebugSection(elf, name);
            if (strings.size != 0 && strings.data[strings.size - 1] != 0) {
                PassOver("its " + std::string(name) + " does not end with a NUL");
                return false;
            }
        }
        // A DWARF 5 unit without DW_AT_str_offsets_base makes libdw read the initial length of
        // .debug_str_offsets, four bytes, whatever the section's size.
        const DEBUG_SECTION offsets = DebugSection(elf, ".debug_str_offsets");
        if (offsets.size != 0 && offsets.size < 4) {
            PassOver("its .debug_str_offsets of " + std::to_string(offsets.size) + " bytes is shorter than a table's length");
            return false;
        }
        if (TypesHeadersFit(DebugSection(elf, ".debug_types"))) return true;
        PassOver("a unit header in its .debug_types runs past the section's end");
        return false;
    }

    bool SignaturesAreBounded(Elf* elf) {
        const SIGNATURE_STEPS s = SignatureSteps(DebugSection(elf, ".debug_info"), DebugSection(elf, ".debug_types"),
                                                 kSignatureSteps, kSignatureStepsSlack);
        if (s.bounded) return true;
        PassOver("the signatures of its type units collide in libdw's table: the first " + std::to_string(s.signatures) +
                 " take more than " + std::to_string(s.steps - 1) + " steps (at most " + std::to_string(kSignatureSteps) +
                 " a type unit, and " + std::to_string(kSignatureStepsSlack) + " more)");
        return false;
    }

    // The unit's line table; null when it has none or libdw cannot read it. libdw keeps a
    // table it has read for all units that name it, but reads one it could not read again for
    // each unit: a table is asked for once, by its offset.
    Dwarf_Lines* UnitLines(Dwarf_Die* unit) {
        Dwarf_Attribute attr;
        Dwarf_Word offset;
        if (!dwarf_attr(unit, DW_AT_stmt_list, &attr) || dwarf_formudata(&attr, &offset) != 0) return nullptr;
        auto [it, fresh] = lineTables.try_emplace(offset, nullptr);
        if (!fresh && !it->second) return nullptr;
        Dwarf_Lines* lines;
        size_t count;
        if (dwarf_getsrclines(unit, &lines, &count) != 0 || count == 0) lines = nullptr;
        if (fresh) it->second = lines;
        return lines;
    }

    // Range lists. libdw reads a list in steps (dwarf_ranges): each step reads the entries up
    // to the next range, base-address entries included, which it does not hand out. Before
    // each step the reader walks the same entries itself and marks them, and a list that
    // starts at, or runs into, an entry marked by an earlier list stops there: each entry is
    // read once, however many lists lead to it (units or subprograms that all name one long
    // list, or lists that start at different places in one run of base-address entries).
    // Compilers share list entries only between lexical blocks and inlined calls (gcc's lists
    // of a block that ends like its parent), never between subprograms or between units, the
    // only lists read here: a list that runs into a marked entry comes from a crafted file. A
    // set that also read the lists of blocks or inlined calls would cut real lists short.
    struct ListsRead {
        std::unordered_set<uint64_t> marked;
        bool cut = false;      // a list stopped at a marked entry
        bool unsure = false;   // libdw read a step otherwise than the walk: no further list is read
        std::unordered_map<Dwarf_CU*, uint64_t> rangesBase;  // by unit, for DW_FORM_rnglistx
    };

    // Where libdw starts reading the DIE's range list, as dwarf_ranges finds it: 1 when it
    // reads none (a low and a high address, or no DW_AT_ranges), 0 when it fails before it
    // reads an entry, 2 with the list's place.
    int ListStart(Dwarf_Die* die, ListsRead& read, DEBUG_SECTION* section, bool* rnglists, unsigned* width,
                  uint64_t* position) {
        Dwarf_Addr a;
        Dwarf_Attribute attr;
        if (dwarf_highpc(die, &a) == 0 && dwarf_lowpc(die, &a) == 0) return 1;
        if (!dwarf_attr(die, DW_AT_ranges, &attr)) return 1;
        Dwarf_Half version;
        uint8_t addressSize, offsetSize;
        Dwarf_Die unit;
        if (dwarf_cu_info(die->cu, &version, nullptr, &unit, nullptr, nullptr, &addressSize, &offsetSize) != 0)
            return 0;
        *rnglists = version >= 5;
        *section = *rnglists ? rnglistsSection : rangesSection;
        *width = addressSize;
        if (!section->data) return 0;
        const unsigned form = dwarf_whatform(&attr);
        Dwarf_Word value;
        if (form != DW_FORM_rnglistx) {
            // An offset in the section: DW_FORM_sec_offset, or a constant before DWARF 4.
            if ((version >= 4 && form != DW_FORM_sec_offset) || dwarf_formudata(&attr, &value) != 0) return 0;
            *position = value;
            return 2;
        }
        // An index into the unit's table of list offsets, which follow the unit's base.
        if (dwarf_formudata(&attr, &value) != 0) return 0;
        auto [it, fresh] = read.rangesBase.try_emplace(die->cu, 0);
        if (fresh) it->second = RangesBase(unit, version, *section);
        const uint64_t base = it->second, size = section->size;
        if (offsetSize > size || base > size - offsetSize || value > (size - offsetSize - base) / offsetSize) return 0;
        *position = ReadUnsigned(section->data + base + value * offsetSize, offsetSize) + base;
        return 2;
    }

    // The base of a unit's list offsets as libdw takes it: DW_AT_rnglists_base (before DWARF 5,
    // DW_AT_GNU_ranges_base), else with DWARF 5 the end of the section's first header when that
    // header is sound and has offsets.
    static uint64_t RangesBase(Dwarf_Die& unit, Dwarf_Half version, DEBUG_SECTION section) {
        uint64_t base = 0;
        Dwarf_Attribute attr;
        Dwarf_Word value;
        if (dwarf_attr(&unit, version < 5 ? DW_AT_GNU_ranges_base : DW_AT_rnglists_base, &attr) &&
            dwarf_formudata(&attr, &value) == 0)
            base = value;
        if (version < 5 || base != 0) return base;
        uint64_t length, at;
        unsigned offsetSize;
        if (!ReadInitialLength(section, 0, &length, &at, &offsetSize) || length < 8) return 0;
        const unsigned char* header = section.data + at;
        if (ReadUnsigned(header, 2) != 5 || (header[2] != 4 && header[2] != 8) || header[3] != 0) return 0;
        const uint64_t count = ReadUnsigned(header + 4, 4);
        if (count == 0 || length - 8 < count * offsetSize) return 0;
        return at + 8;
    }

    // The ranges of a DIE's code (empty when it has none); false on broken range data. A list
    // is read as far as it leads to entries no earlier list of `read` has read.
    bool CodeRanges(Dwarf_Die* die, std::vector<Range>& ranges, ListsRead& read) {
        ranges.clear();
        DEBUG_SECTION section;
        bool rnglists = false;
        unsigned width = 8;
        uint64_t at = 0;
        const int start = ListStart(die, read, &section, &rnglists, &width, &at);
        if (start != 1 && read.unsure) return true;
        Dwarf_Addr base, low, high;
        ptrdiff_t offset = 0;
        for (;;) {
            RANGE_STEP step{RANGE_STEP::kInvalid, 0};
            if (start == 2) {
                step = ScanRangeStep(section, rnglists, width, at, read.marked, rnglists);
                if (step.kind == RANGE_STEP::kSeen) {
                    read.cut = true;
                    return true;
                }
            }
            offset = dwarf_ranges(die, offset, &base, &low, &high);
            if (offset < 0) return false;
            if (start != 2) {
                // No list: libdw answers from the entry's own attributes, or fails.
                if (offset == 0) return true;
                if (offset != 1) read.unsure = true;  // a list after all: read no more lists of this file
                if (high > low) ranges.push_back({low, high});
                return true;
            }
            if (offset == 0) {
                if (step.kind != RANGE_STEP::kEnd) read.unsure = true;
                return true;
            }
            if (high > low) ranges.push_back({low, high});
            if (step.kind != RANGE_STEP::kRange || static_cast<uint64_t>(offset) != step.next) {
                read.unsure = true;
                return true;
            }
            at = step.next;
        }
    }

    // Whether the entry is passed over since it refers into a type unit (RefersIntoTypeUnit);
    // said once for the file.
    bool toldTypeUnits = false;
    bool PassedOverForTypeUnit(Dwarf_Die* die) {
        if (!RefersIntoTypeUnit(die)) return false;
        if (!toldTypeUnits)
            DUZ_TRACE("WARNING", path + " : Entries that name an entry of a type unit as their origin are passed over.\n");
        toldTypeUnits = true;
        return true;
    }

    void ReportCut(const ListsRead& read) {
        if (read.cut)
            DUZ_TRACE("WARNING", path + " : Range lists that lead to entries another list has read are cut there.\n");
        if (read.unsure)
            DUZ_TRACE("WARNING", path + " : A range list was read otherwise than foreseen: no further list is read.\n");
    }

    // Whether the unit is one of .debug_types, whose units libdw walks after those of
    // .debug_info. They are all type units, which the reader does not read: the walks of the
    // units stop at the first, so that libdw keeps no record of the others (some 1 KiB each,
    // for units that may be 24 bytes long).
    bool InTypesSection(const Dwarf_Die& unit) const {
        const auto at = reinterpret_cast<uintptr_t>(unit.addr), start = reinterpret_cast<uintptr_t>(typesSection.data);
        return typesSection.data && at >= start && at - start < typesSection.size;
    }

    // Calls f(unitDie) for each compilation unit; false when the walk failed.
    template <class F>
    bool ForEachUnit(F&& f) {
        Dwarf_CU* cu = nullptr;
        for (;;) {
            Dwarf_Half version;
            uint8_t unitType;
            Dwarf_Die unitDie;
            // No split unit is asked for: libdw would open the file that a skeleton unit names,
            // a path that the file under reading chooses (a named pipe would hang the open).
            int rc = dwarf_get_units(dbg, cu, &cu, &version, &unitType, &unitDie, nullptr);
            if (rc == 1 || (rc == 0 && InTypesSection(unitDie))) return true;
            if (rc != 0) return false;
            if (unitType == DW_UT_type || unitType == DW_UT_split_type) continue;
            if (!f(unitDie)) return false;
        }
    }

    // Calls visit(die) for each subprogram entry of the unit in the places where one may be
    // defined (the unit, subprograms, blocks, namespaces, types...), in the order of the file;
    // false when the tree cannot be read. The entries are read in the order of the file, each
    // once: the entry after one whose children were read is found where its children's list
    // ended, not by asking libdw for its sibling, which reads the whole subtree again (a chain
    // of nested entries would be read in time of the square of its depth).
    template <class F>
    bool WalkSubprograms(Dwarf_Die& unit, F&& visit) {
        // For each open list of children, whether subprograms are looked for in it.
        std::vector<bool> searched;
        Dwarf_Die die;
        int rc = dwarf_child(&unit, &die);
        if (rc != 0) return rc > 0;
        searched.push_back(true);
        for (;;) {
            const int tag = dwarf_tag(&die);
            if (searched.back() && tag == DW_TAG_subprogram) visit(&die);
            if (dwarf_haschildren(&die)) {
                Dwarf_Die child;
                rc = dwarf_child(&die, &child);
                if (rc < 0) return false;
                if (rc == 0) {
                    searched.push_back(searched.back() && MayHoldSubprograms(tag));
                    die = child;
                    continue;
                }
            }
            // The entry has no children left to read: the next one is its sibling, or the
            // sibling of the closest parent that has one. libdw gives the end of a list of
            // children: the null entry that closes it, or none at the end of the unit.
            Dwarf_Die next;
            next.addr = nullptr;
            rc = dwarf_siblingof(&die, &next);
            if (rc < 0) return false;
            if (rc == 0) {
                // Offsets only grow along the walk, which bounds it even on broken data.
                if (dwarf_dieoffset(&next) <= dwarf_dieoffset(&die)) return false;
                die = next;
                continue;
            }
            const unsigned char* end = static_cast<const unsigned char*>(next.addr);
            for (;;) {
                searched.pop_back();
                if (searched.empty() || !end) return true;
                // The entry after the null entry, within the unit.
                const Dwarf_Off offset = dwarf_dieoffset(&die) + (end + 1 - static_cast<const unsigned char*>(die.addr));
                if (!dwarf_offdie(dbg, offset, &next) || next.cu != die.cu) return true;
                end = static_cast<const unsigned char*>(next.addr);
                if (*end != 0) break;
            }
            die = next;
        }
    }

    // The index of the units' ranges, built on first need: the ranges in order of their start
    // (the order std::sort gives, which settles equal starts), and a list of disjoint pieces of
    // addresses, each naming the range that gives its source lines.
    //
    // A source line is taken from the line table of a unit whose range holds the address and
    // whose table has a line for it. Where several do, the range that starts nearest below the
    // address wins: the last of the sorted ranges. The pieces give that range for every
    // address, so that a look-up is a binary search whatever the number of units.
    void BuildUnitRanges() {
        unitRangesBuilt = true;
        std::vector<Range> ranges;
        ListsRead read;
        ForEachUnit([&](Dwarf_Die& unit) {
            if (PassedOverForTypeUnit(&unit) || !CodeRanges(&unit, ranges, read) || ranges.empty()) return true;
            Dwarf_Lines* lines = UnitLines(&unit);
            for (const Range& r : ranges) unitRanges.push_back({r.low, r.high, unit, lines});
            return true;
        });
        ReportCut(read);
        std::sort(unitRanges.begin(), unitRanges.end(),
                  [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });

        // Ranges grouped by line table: units may share one.
        std::map<Dwarf_Lines*, std::vector<Piece>> byTable;
        for (size_t rank = 0; rank < unitRanges.size(); ++rank)
            if (const UnitRange& r = unitRanges[rank]; r.lines) byTable[r.lines].push_back({r.low, r.high, rank});
        std::vector<Piece> pieces;
        for (auto& [lines, tableRanges] : byTable) {
            // Where the table has lines, and which of its ranges wins there.
            std::vector<Piece> covered = LinesCovered(unitRanges[tableRanges.front().rank].unit, lines);
            std::vector<Piece> won = Highest(std::move(tableRanges));
            size_t c = 0;
            for (const Piece& w : won) {
                while (c < covered.size() && covered[c].high <= w.low) ++c;
                for (size_t k = c; k < covered.size() && covered[k].low < w.high; ++k)
                    pieces.push_back({std::max(w.low, covered[k].low), std::min(w.high, covered[k].high), w.rank});
            }
        }
        linePieces = Highest(std::move(pieces));
    }

    // The pieces cut where they overlap, each part given the highest rank among the pieces
    // that hold it: disjoint, in address order.
    static std::vector<Piece> Highest(std::vector<Piece> pieces) {
        std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.low < b.low; });
        std::vector<Piece> out;
        // The pieces that hold the current address (and some that ended), highest rank on top.
        auto lower = [](const Piece& a, const Piece& b) { return a.rank < b.rank; };
        std::priority_queue<Piece, std::vector<Piece>, decltype(lower)> open(lower);
        size_t next = 0;
        Dwarf_Addr at = 0;
        while (next < pieces.size() || !open.empty()) {
            if (open.empty()) at = pieces[next].low;
            while (next < pieces.size() && pieces[next].low <= at) open.push(pieces[next++]);
            while (!open.empty() && open.top().high <= at) open.pop();
            if (open.empty()) continue;
            const Piece& top = open.top();
            Dwarf_Addr until = top.high;
            if (next < pieces.size()) until = std::min(until, pieces[next].low);
            if (!out.empty() && out.back().high == at && out.back().rank == top.rank)
                out.back().high = until;
            else
                out.push_back({at, until, top.rank});
            at = until;
        }
        return out;
    }

    // The addresses for which the unit's line table gives a source line, as disjoint pieces in
    // address order. libdw finds the line of an address by comparing it with the addresses of
    // the table's rows: the answer is the same at all addresses strictly between two
    // neighbouring row addresses, so asking at each row address and just after it tells it for
    // every address.
    static std::vector<Piece> LinesCovered(Dwarf_Die& unit, Dwarf_Lines* lines) {
        std::vector<Dwarf_Addr> rows;
        Dwarf_Line* row;
        Dwarf_Addr address;
        for (size_t i = 0; (row = dwarf_onesrcline(lines, i)) != nullptr; ++i)
            if (dwarf_lineaddr(row, &address) == 0) rows.push_back(address);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        std::vector<Piece> covered;
        auto ask = [&](Dwarf_Addr from, Dwarf_Addr to) {  // [from, to), the same answer throughout
            if (from >= to || !LineAt(&unit, from)) return;
            if (!covered.empty() && covered.back().high == from)
                covered.back().high = to;
            else
                covered.push_back({from, to, 0});
        };
        const Dwarf_Addr last = ~Dwarf_Addr(0);
        ask(0, rows.empty() ? last : rows.front());
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == last) break;
            ask(rows[i], rows[i] + 1);
            ask(rows[i] + 1, i + 1 < rows.size() ? rows[i + 1] : last);
        }
        return covered;
    }

    // The row of the unit's line table for an address, when it names a file and a line.
    static Dwarf_Line* LineAt(Dwarf_Die* unit, Dwarf_Addr address) {
        Dwarf_Line* l = dwarf_getsrc_die(unit, address);
        int lineNumber;
        if (!l || !dwarf_linesrc(l, nullptr, nullptr) || dwarf_lineno(l, &lineNumber) != 0) return nullptr;
        return l;
    }

    bool LineOf(Dwarf_Die* unit, Dwarf_Addr address, INT32* column, INT32* line, std::string* file) {
        Dwarf_Line* l = UnitLines(unit) ? LineAt(unit, address) : nullptr;
        if (!l) return false;
        const char* source = dwarf_linesrc(l, nullptr, nullptr);
        int lineNumber;
        dwarf_lineno(l, &lineNumber);
        if (column) {
            int col = 0;
            if (dwarf_linecol(l, &col) != 0) col = 0;
            *column = col;
        }
        *line = lineNumber;
        // A name relative to the compilation directory is spelt from it, as addr2line does.
        Dwarf_Attribute attr;
        const char* compDir = source[0] == '/' ? nullptr : dwarf_formstring(dwarf_attr(unit, DW_AT_comp_dir, &attr));
        if (compDir && compDir[0] != '\0')
            *file = std::string(compDir) + "/" + source;
        else
            *file = source;
        return true;
    }
};

DEBUG_INFO_FILE::DEBUG_INFO_FILE(const std::string& path) : path_(path), impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->fd = OpenRegularFile(path);
    if (impl_->fd >= 0) impl_->Read(true);
}

DEBUG_INFO_FILE::~DEBUG_INFO_FILE() = default;

bool DEBUG_INFO_FILE::Valid() const { return impl_->dbg != nullptr; }

DEBUG_INFO_FILE::INFLATIONS DEBUG_INFO_FILE::Inflations() const { return impl_->inflations; }

Elf* DEBUG_INFO_FILE::LibdwElf() const { return impl_->dbg ? dwarf_getelf(impl_->dbg) : nullptr; }

bool DEBUG_INFO_FILE::Subprograms(std::map<UINT64, SymbolDebugInfo>& map) {
    map.clear();
    if (!Valid()) return false;
    bool failed = false;
    std::vector<Range> ranges;
    Impl::ListsRead read;
    auto visit = [&](Dwarf_Die* die) {
        if (dwarf_hasattr(die, DW_AT_declaration) || dwarf_func_inline(die) == 1 || impl_->PassedOverForTypeUnit(die))
            return;
        if (!impl_->CodeRanges(die, ranges, read)) {
            failed = true;
            return;
        }
        if (ranges.empty()) return;
        Range chosen = ranges.front();
        Dwarf_Addr entry;
        if (ranges.size() > 1 && EntryPc(die, ranges, entry))
            for (const Range& r : ranges)
                if (r.low <= entry && entry < r.high) {
                    chosen = r;
                    break;
                }
        if (IsTombstone(chosen.low)) return;
        const char* name = SubprogramName(die);
        if (!name) return;
        map.emplace(chosen.low, SymbolDebugInfo{name, chosen.low, chosen.high - chosen.low});
    };
    bool walked = impl_->ForEachUnit([&](Dwarf_Die& unit) { return impl_->WalkSubprograms(unit, visit); });
    impl_->ReportCut(read);
    return walked && !failed && !map.empty();
}

bool DEBUG_INFO_FILE::SourceLocation(UINT64 address, INT32* column, INT32* line, std::string* file) {
    if (!Valid()) return false;
    // .debug_aranges, when it can be read: libdw keeps it once read, but reads it again at each
    // look-up when it cannot, which would make a look-up cost the whole section.
    if (impl_->arangesReadable < 0) {
        Dwarf_Aranges* aranges;
        size_t count;
        impl_->arangesReadable = dwarf_getaranges(impl_->dbg, &aranges, &count) == 0;
    }
    Dwarf_Die unit;
    if (impl_->arangesReadable && dwarf_addrdie(impl_->dbg, address, &unit) && !InTypeUnit(&unit) &&
        impl_->LineOf(&unit, address, column, line, file))
        return true;
    // No .debug_aranges, or it gives no line for the address: the units' own ranges.
    if (!impl_->unitRangesBuilt) impl_->BuildUnitRanges();
    const auto& pieces = impl_->linePieces;
    auto it = std::upper_bound(pieces.begin(), pieces.end(), address,
                               [](Dwarf_Addr a, const Impl::Piece& p) { return a < p.low; });
    if (it == pieces.begin() || address >= (--it)->high) return false;
    return impl_->LineOf(&impl_->unitRanges[it->rank].unit, address, column, line, file);
}
