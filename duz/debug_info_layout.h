// The layout of a file's debug information as libdw will read it, found by small bounds-checked
// scans of the sections' bytes: how much of the abbreviation tables a unit makes libdw read,
// where a line program ends, and the entries of one step of a range list. The reader uses them
// to keep libdw's work within a fixed multiple of the file's size (debug_info.cpp). Where a scan
// replays libdw's own steps (its table of signatures, its reading of a line program, its reads of
// string offsets), they are those of libdw 0.188; the configure step warns of another version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <libelf.h>

// The bytes of a section; empty when the file has none.
struct DEBUG_SECTION {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

// The section that libdw reads under a name such as ".debug_abbrev", chosen by libdw's rules:
// plain names over split-unit (".dwo") names over LTO names, GNU-compressed (".zdebug_")
// forms, the first of two with data. Asked after dwarf_begin, which has expanded compressed
// sections in place.
DEBUG_SECTION DebugSection(Elf* elf, const char* name);

// Reads an unsigned LEB128 number at p as libdw does: at most ten bytes, and never past end (all
// ones when it does not end there). Advances p.
uint64_t ReadUleb(const unsigned char*& p, const unsigned char* end);

// The little-endian number of `size` bytes (at most 8) at p; the caller has checked the bytes.
uint64_t ReadUnsigned(const unsigned char* p, unsigned size);

// The initial length of a unit or table at offset in the section (4 bytes, or all ones and 8
// more): the length, the offset after the length field, and the size of the table's offsets;
// false when the field does not fit in the section or the length runs past its end.
bool ReadInitialLength(DEBUG_SECTION section, uint64_t offset, uint64_t* length, uint64_t* after,
                       unsigned* offsetSize);

// Abbreviation tables. libdw reads a unit's table from its start, entry after entry, until it
// has met every code the unit's entries use, and keeps what it read for the unit: a unit costs
// at most the entries from its table's start to the table's end. Reading an entry of the tree
// costs the number of attributes of its abbreviation, which is bounded by the entry's bytes
// except for the attributes whose value takes none (DW_FORM_flag_present,
// DW_FORM_implicit_const).
class ABBREV_TABLES {
  public:
    explicit ABBREV_TABLES(DEBUG_SECTION section) : section_(section) {}
    struct Extent {
        uint64_t entries = 0;          // entries libdw may read from the offset on
        uint64_t bytes = 0;            // their bytes
        uint64_t attributes = 0;       // the most attributes that one of them has
        uint64_t emptyAttributes = 0;  // the most attributes without bytes that one of them has
    };
    // From the entry at offset to the end of its table: the terminating code 0, the first entry
    // libdw cannot read, or the end of the section. Each entry is read once, however many
    // offsets lead to it.
    Extent From(uint64_t offset);

  private:
    DEBUG_SECTION section_;
    std::unordered_map<uint64_t, Extent> known_;
};

// The end of the line program at offset (the offset after its last byte), as its header's
// length gives it; false when libdw refuses the program at its first bytes (an offset outside
// the section, a length that runs past its end).
bool LineProgramEnd(DEBUG_SECTION section, uint64_t offset, uint64_t* end);

// One step of libdw's reading of a range list (dwarf_ranges): from a position, the entries up
// to and including the first that gives a range or ends the list; base-address entries on the
// way are read inside the step. Each entry's position enters `seen` (tagged with `tag`, so that
// two sections can share one set). The walk stops before an entry already seen.
struct RANGE_STEP {
    enum Kind {
        kRange,    // the step ends with an entry that gives a range
        kEnd,      // the step ends with the end of the list
        kInvalid,  // libdw stops at an entry it cannot read
        kSeen,     // the walk met an entry already seen
    } kind;
    uint64_t next;  // kRange: the position after the range's entry, where the next step starts
};
// rnglists: DWARF 5's .debug_rnglists (else .debug_ranges); addressSize: the unit's, 4 or 8.
RANGE_STEP ScanRangeStep(DEBUG_SECTION section, bool rnglists, unsigned addressSize, uint64_t position,
                         std::unordered_set<uint64_t>& seen, uint64_t tag);

// The paths where libdw looks for the alternate debug file that a file's .gnu_debugaltlink names
// (name, then the build id of idLength bytes), in libdw's order: by the build id under
// /usr/lib/debug/.build-id when it has 3 to 64 bytes, then by the name, as it is when absolute,
// else in the directory of the file (fileDirectory, which ends in '/'; none when empty).
std::vector<std::string> AlternatePaths(const char* name, const unsigned char* id, size_t idLength,
                                        const std::string& fileDirectory);
// The sections that dwarf_begin takes for its own (those of the names it reads, of the kind it
// prefers; SHT_NOBITS and group members left out), every section of a name, in file order, and
// whether the name has the GNU-compressed form (".zdebug_"), on which libdw calls
// elf_compress_gnu whatever the section holds. libdw keeps one section for each of its names
// (the slot): the first that has bytes once inflated; it does not touch the later sections of a
// slot it has filled.
struct LIBDW_SECTION {
    Elf_Scn* scn;
    bool gnuName;
    size_t slot;  // below kLibdwSlots
};
inline constexpr size_t kLibdwSlots = 18;
// The sections libdw reads, by their plain names (dwarf_begin takes these, and no others), in
// the order of its slots.
inline constexpr const char* kLibdwSections[kLibdwSlots] = {
    ".debug_info",    ".debug_types",    ".debug_abbrev",  ".debug_addr",        ".debug_aranges", ".debug_line",
    ".debug_line_str", ".debug_frame",   ".debug_loc",     ".debug_loclists",    ".debug_pubnames", ".debug_str",
    ".debug_str_offsets", ".debug_macinfo", ".debug_macro", ".debug_ranges",    ".debug_rnglists", ".gnu_debugaltlink"};
std::vector<LIBDW_SECTION> LibdwSections(Elf* elf);
// The size that the header of a GNU-compressed section's bytes gives ("ZLIB", then 8 bytes,
// big-endian); false when the bytes do not start with such a header.
bool GnuCompressedSize(const void* bytes, size_t size, uint64_t* inflated);

// Compressed debug sections. dwarf_begin inflates every compressed section it takes for its
// own, in full and at once: SHF_COMPRESSED sections of zlib data, and the GNU form (".zdebug_"
// names, "ZLIB" and the size). The sum of the sizes their headers give for the sections (those
// of LibdwSections), saturated at UINT64_MAX; asked before dwarf_begin, on the file's own Elf.
uint64_t InflatedDebugBytes(const std::vector<LIBDW_SECTION>& sections);

// a + b, or UINT64_MAX when the sum does not fit.
inline uint64_t SaturatedSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Where a unit, or a line program, reads its string offsets in .debug_str_offsets: from the base
// on, a step of the offset size apart (AnOffsetIsTheEnd).
struct STR_OFFSETS_BASE {
    uint64_t base;
    unsigned offsetSize;  // 4 or 8
};

// The names of a line program's header and of its DW_LNE_define_file entries, as libdw 0.188 spells
// them: it measures every directory and file name, and writes each relative file name out in
// full after its directory's name, so that a long directory named by many entries costs the
// product of the two. The strings that DWARF 5 names take their bytes from, and the file's
// compilation directory, which stands for directory 0 before DWARF 5.
struct LINE_NAME_STRINGS {
    DEBUG_SECTION str, lineStr, strOffsets;
    DEBUG_SECTION altStr;  // the alternate file's .debug_str, when libdw has one
};
// Counts what libdw spends on the names of the line program at offset, for a unit of the
// address size (before DWARF 5; then the program's own) whose compilation directory has
// compDirLength bytes: the bytes it measures and writes. Lowers budget by the count; false as soon as the count passes it, which also bounds
// the scan's own time. Names in the alternate file (DW_FORM_strp_sup) are measured in altStr.
// DWARF 5 names read by index (DW_FORM_strx and the like) have no base of their unit: libdw
// 0.188 reads their offsets from the start of .debug_str_offsets, a step of the program's offset
// size apart. When the scan reads such a name, that base (0) and step enter indexBases.
bool CountLineNames(DEBUG_SECTION line, uint64_t offset, unsigned addressSize, uint64_t compDirLength,
                    const LINE_NAME_STRINGS& strings, uint64_t* budget, std::vector<STR_OFFSETS_BASE>* indexBases);

// The length of the string at p, when p lies in one of the sections, as strlen finds it but
// read no further than the section's end or than cap + 1 bytes; 0 for a string elsewhere.
uint64_t BoundedLength(const char* p, std::initializer_list<DEBUG_SECTION> sections, uint64_t cap);

// Type-unit signatures as libdw 0.188 enters them in its table of signatures when it comes to a type
// unit (dwarf_get_units, a look-up of a unit by its offset). The table is open addressing over
// a prime number of slots (1 to the size): a signature's first slot is one plus its remainder
// by the size, the next ones step down (wrapping) by one plus its remainder by the size less
// two, up to a free slot or the same signature, which is not entered again. Past 90% of its
// slots in use the table grows to the next prime above twice its size and takes its signatures
// anew, in slot order. Signatures that share the first slot and the step, or whose steps run
// through long rows of slots in use, cost each the number entered before them.
//
// SignatureSteps replays that for the units of `info` (DWARF 5 type units) and then of `types`
// (.debug_types, version 4), in the order of their sections as libdw walks them, and counts the
// slots visited; it stops as soon as the count passes `perSignature` slots for each signature
// met so far and `slack` more. libdw enters at most these units, in this order (it may stop
// earlier), so it visits at most as many slots.
struct SIGNATURE_STEPS {
    bool bounded = true;      // false: the replay stopped at the bound
    uint64_t signatures = 0;  // the type units met, up to the stop
    uint64_t steps = 0;       // the slots visited, up to the stop
};
SIGNATURE_STEPS SignatureSteps(DEBUG_SECTION info, DEBUG_SECTION types, uint64_t perSignature, uint64_t slack);

// Whether libdw's reading of the unit headers of .debug_types stays within the section: before
// it reads a header it checks the header's size as the header's version and unit type give it,
// but then reads a type unit's signature and type offset in any unit of the section, so that a
// DWARF 5 header of another unit type that the section's end cuts is read past the end.
bool TypesHeadersFit(DEBUG_SECTION types);

// String offsets. libdw 0.188 reads the offset of a unit's string (DW_FORM_strx and the like) in
// .debug_str_offsets at the unit's base plus the index times the unit's offset size, and takes
// an offset up to the size of .debug_str, that size included: a string there starts past the
// section's end. The base is the unit's DW_AT_str_offsets_base; without one it is 0 before
// DWARF 5, and after the header of the section's first table from DWARF 5 on
// (DefaultStrOffsetsBase).
uint64_t DefaultStrOffsetsBase(DEBUG_SECTION offsets);
// Whether an offset that libdw may read, for units and line programs of these bases and offset
// sizes, is the size of .debug_str (strSize). Each base leads to the offsets from it on, a step
// of the offset size apart: the lowest base of each remainder by the step stands for the others.
bool AnOffsetIsTheEnd(DEBUG_SECTION offsets, uint64_t strSize, const std::vector<STR_OFFSETS_BASE>& bases);
