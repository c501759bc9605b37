// The layout of a file's debug information as libdw will read it, found by small bounds-checked
// scans of the sections' bytes: how much of the abbreviation tables a unit makes libdw read,
// where a line program ends, and the entries of one step of a range list. The reader uses them
// to keep libdw's work within a fixed multiple of the file's size (debug_info.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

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

// Type-unit signatures as libdw enters them in its table of signatures when it comes to a type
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
