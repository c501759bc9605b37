#include "duz/debug_info_layout.h"

#include <cstring>
#include <gelf.h>
#include <utility>
#include <vector>

#include <dwarf.h>

namespace {
// The kinds of debug sections, in libdw's order of preference (the higher wins).
enum Kind { kNone = 0, kLto = 16, kDwo = 32, kPlain = 64 };

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

Kind KindOf(const char* name) {
    if (StartsWith(name, ".gnu.debuglto_.debug")) return kLto;
    if (StartsWith(name, ".debug_") || StartsWith(name, ".zdebug_")) {
        const size_t n = std::strlen(name);
        return n >= 4 && std::strcmp(name + n - 4, ".dwo") == 0 ? kDwo : kPlain;
    }
    return kNone;
}

// Whether libdw, reading sections of the kind, takes a section of this name for `wanted`.
bool Matches(const char* name, const char* wanted, Kind kind) {
    const size_t n = std::strlen(name), w = std::strlen(wanted);
    if (std::strncmp(name, wanted, w) == 0) {
        if (n == w) return kind == kPlain;
        return n == w + 4 && std::strcmp(name + w, ".dwo") == 0 && kind == kDwo;
    }
    if (name[0] == '.' && name[1] == 'z' && std::strncmp(name + 2, wanted + 1, w - 1) == 0) {
        if (n == w + 1) return kind == kPlain;
        return n == w + 5 && std::strcmp(name + w + 1, ".dwo") == 0 && kind <= kDwo;
    }
    return n > 14 && StartsWith(name, ".gnu.debuglto_") && std::strcmp(name + 14, wanted) == 0 && kind == kLto;
}

// A signed LEB128 number skipped as libdw reads one: at most ten bytes, never past end.
void SkipSleb(const unsigned char*& p, const unsigned char* end) { ReadUleb(p, end); }
}  // namespace

uint64_t ReadUleb(const unsigned char*& p, const unsigned char* end) {
    uint64_t value = 0;
    const size_t most = end > p ? std::min<size_t>(10, end - p) : 0;
    for (size_t i = 0; i < most; ++i) {
        const unsigned char b = *p++;
        value |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return UINT64_MAX;
}

DEBUG_SECTION DebugSection(Elf* elf, const char* wanted) {
    size_t names;
    if (!elf || elf_getshdrstrndx(elf, &names) != 0) return {};
    Kind kind = kNone;
    for (Elf_Scn* scn = nullptr; kind != kPlain && (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        const char* name = gelf_getshdr(scn, &shdr) ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
        if (name && KindOf(name) > kind) kind = KindOf(name);
    }
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type == SHT_NOBITS || (shdr.sh_flags & SHF_GROUP)) continue;
        const char* name = elf_strptr(elf, names, shdr.sh_name);
        if (!name || !Matches(name, wanted, kind)) continue;
        // A section still compressed is one libdw could not expand and left out.
        if (shdr.sh_flags & SHF_COMPRESSED) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || !data->d_buf || data->d_size == 0) continue;
        return {static_cast<const unsigned char*>(data->d_buf), data->d_size};
    }
    return {};
}

ABBREV_TABLES::Extent ABBREV_TABLES::From(uint64_t offset) {
    const unsigned char* const begin = section_.data;
    const unsigned char* const end = begin + section_.size;
    // The entries from offset up to one already known or the table's end, then their extents
    // from the last back to the first.
    struct Entry {
        uint64_t offset, bytes, attributes, emptyAttributes;
    };
    std::vector<Entry> path;
    Extent rest;
    uint64_t at = offset;
    for (;;) {
        if (auto known = known_.find(at); known != known_.end()) {
            rest = known->second;
            break;
        }
        if (at >= section_.size || begin[at] == 0) break;  // past the section, or the end code
        // An entry as libdw reads it (its code, tag and children flag, then name and form pairs
        // up to the pair 0, 0), with libdw's 32-bit fields.
        const unsigned char* p = begin + at;
        ReadUleb(p, end);
        if (p >= end) break;
        ReadUleb(p, end);
        if (p + 1 >= end) break;
        ++p;
        uint64_t attributes = 0, empty = 0;
        bool readable = true;
        for (;;) {
            if (p >= end) {
                readable = false;
                break;
            }
            const uint32_t name = static_cast<uint32_t>(ReadUleb(p, end));
            if (p >= end) {
                readable = false;
                break;
            }
            const uint32_t form = static_cast<uint32_t>(ReadUleb(p, end));
            if (form == DW_FORM_implicit_const) {
                if (p >= end) {
                    readable = false;
                    break;
                }
                SkipSleb(p, end);
            }
            if (name == 0 && form == 0) break;
            ++attributes;
            if (form == DW_FORM_flag_present || form == DW_FORM_implicit_const) ++empty;
        }
        if (!readable) break;
        const uint64_t bytes = static_cast<uint64_t>(p - (begin + at));
        path.push_back({at, bytes, attributes, empty});
        at += bytes;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        rest.entries += 1;
        rest.bytes += it->bytes;
        rest.attributes = std::max(rest.attributes, it->attributes);
        rest.emptyAttributes = std::max(rest.emptyAttributes, it->emptyAttributes);
        known_[it->offset] = rest;
    }
    if (path.empty()) known_.emplace(offset, rest);
    return rest;
}

uint64_t ReadUnsigned(const unsigned char* p, unsigned size) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

bool ReadInitialLength(DEBUG_SECTION section, uint64_t offset, uint64_t* length, uint64_t* after,
                       unsigned* offsetSize) {
    if (offset >= section.size || section.size - offset < 4) return false;
    uint64_t at = offset + 4;
    *length = ReadUnsigned(section.data + offset, 4);
    *offsetSize = 4;
    if (*length == 0xffffffff) {
        if (section.size - at < 8) return false;
        *length = ReadUnsigned(section.data + at, 8);
        at += 8;
        *offsetSize = 8;
    }
    if (*length > section.size - at) return false;
    *after = at;
    return true;
}

bool LineProgramEnd(DEBUG_SECTION section, uint64_t offset, uint64_t* end) {
    uint64_t length, at;
    unsigned offsetSize;
    if (!ReadInitialLength(section, offset, &length, &at, &offsetSize)) return false;
    *end = at + length;
    return true;
}

RANGE_STEP ScanRangeStep(DEBUG_SECTION section, bool rnglists, unsigned width, uint64_t position,
                         std::unordered_set<uint64_t>& seen, uint64_t tag) {
    const unsigned char* const begin = section.data;
    const unsigned char* const end = begin + section.size;
    for (uint64_t at = position;;) {
        if (!seen.insert(at << 1 | tag).second) return {RANGE_STEP::kSeen, 0};
        if (at >= section.size) return {RANGE_STEP::kInvalid, 0};
        const unsigned char* p = begin + at;
        const uint64_t left = section.size - at;
        if (!rnglists) {
            // Pairs of addresses: the all-ones start selects a base address, two zeros end the
            // list, anything else is a range.
            if (left < 2 * uint64_t(width)) return {RANGE_STEP::kInvalid, 0};
            const uint64_t escape = width == 8 ? ~uint64_t(0) : 0xffffffffu;
            const uint64_t first = ReadUnsigned(p, width), second = ReadUnsigned(p + width, width);
            at += 2 * width;
            if (first == escape) {
                if (second == escape) return {RANGE_STEP::kInvalid, 0};
                continue;
            }
            if (first == 0 && second == 0) return {RANGE_STEP::kEnd, 0};
            return {RANGE_STEP::kRange, at};
        }
        // DWARF 5: a kind, then its operands.
        const unsigned char kind = *p++;
        auto uleb = [&]() {
            if (p >= end) return false;
            ReadUleb(p, end);
            return true;
        };
        auto address = [&]() {
            if (static_cast<uint64_t>(end - p) < width) return false;
            p += width;
            return true;
        };
        bool base = false, ok;
        switch (kind) {
            case DW_RLE_end_of_list:
                return {RANGE_STEP::kEnd, 0};
            case DW_RLE_base_addressx:
                base = true;
                ok = uleb();
                break;
            case DW_RLE_startx_endx:
            case DW_RLE_startx_length:
            case DW_RLE_offset_pair:
                ok = uleb() && uleb();
                break;
            case DW_RLE_base_address:
                base = true;
                ok = address();
                break;
            case DW_RLE_start_end:
                ok = static_cast<uint64_t>(end - p) >= 2 * uint64_t(width);
                p += ok ? 2 * width : 0;
                break;
            case DW_RLE_start_length:
                ok = address() && uleb();
                break;
            default:
                ok = false;
        }
        if (!ok) return {RANGE_STEP::kInvalid, 0};
        at = static_cast<uint64_t>(p - begin);
        if (!base) return {RANGE_STEP::kRange, at};
    }
}

namespace {
// The first prime from n on, n made odd (libdw's sizes of its hash tables).
uint64_t NextPrime(uint64_t n) {
    for (n |= 1;; n += 2) {
        bool prime = true;
        for (uint64_t d = 3; d * d <= n && prime; d += 2) prime = n % d != 0;
        if (prime) return n;
    }
}

// libdw's table of signatures, with a count of the slots visited that stops the replay once
// it passes `perSignature` slots for each signature met and `slack` more.
class SIGNATURE_TABLE {
  public:
    SIGNATURE_TABLE(uint64_t perSignature, uint64_t slack)
        : perSignature_(perSignature), slack_(slack), slots_(size_ + 1, 0) {}
    uint64_t signatures() const { return signatures_; }
    uint64_t steps() const { return steps_; }

    // Enters a signature; false when the count passed its bound.
    bool Enter(uint64_t signature) {
        ++signatures_;
        // libdw counts the signature in before it looks for its slot, and takes it out again
        // when it was there already.
        uint64_t filled = filled_++;
        while (100 * filled > 90 * size_) {
            if (!Grow()) return false;
            filled = filled_;
        }
        const Placed placed = Place(signature);
        if (placed == kStopped) return false;
        if (placed == kThere) --filled_;
        return true;
    }

  private:
    enum Placed { kEntered, kThere, kStopped };
    // A slot holds 0 when it is free: libdw never enters signature 0, which its free slots
    // already hold.
    Placed Place(uint64_t signature) {
        uint64_t slot = 1 + signature % size_;
        const uint64_t step = 1 + signature % (size_ - 2);
        for (;;) {
            if (++steps_ > perSignature_ * signatures_ + slack_) return kStopped;
            if (slots_[slot] == signature) return kThere;
            if (slots_[slot] == 0) {
                slots_[slot] = signature;
                return kEntered;
            }
            slot = slot <= step ? size_ + slot - step : slot - step;
        }
    }
    bool Grow() {
        const std::vector<uint64_t> old = std::move(slots_);
        size_ = NextPrime(2 * size_);
        slots_.assign(size_ + 1, 0);
        for (uint64_t signature : old)
            if (signature != 0 && Place(signature) == kStopped) return false;
        return true;
    }

    uint64_t perSignature_, slack_;
    uint64_t signatures_ = 0;
    uint64_t size_ = NextPrime(11);
    uint64_t filled_ = 0;
    uint64_t steps_ = 0;
    std::vector<uint64_t> slots_;
};

// The offset of a unit's first entry past its header, as libdw reckons it.
uint64_t FirstEntry(uint64_t unit, unsigned offsetSize, unsigned version, unsigned unitType) {
    if (version < 5) return unit + (unitType == DW_UT_type ? 4 * offsetSize - 4 + 3 + 8 : 3 * offsetSize - 4 + 3);
    uint64_t at = unit + 3 * offsetSize - 4 + 4;
    if (unitType == DW_UT_skeleton || unitType == DW_UT_split_compile || unitType == DW_UT_type ||
        unitType == DW_UT_split_type)
        at += 8;
    if (unitType == DW_UT_type || unitType == DW_UT_split_type) at += offsetSize;
    return at;
}

// Enters the signatures of the section's type units in the table as libdw does, walking the
// units as it walks them (dwarf_next_unit): it stops at a header it cannot read and passes
// over a unit of an unknown version. `typesSection`: .debug_types, where every unit of version 4
// is a type unit. False when the table's count passed its bound.
bool EnterSignatures(DEBUG_SECTION section, bool typesSection, SIGNATURE_TABLE& table) {
    const unsigned char* const data = section.data;
    const uint64_t size = section.size;
    for (uint64_t unit = 0; unit < size && size - unit > 4;) {
        uint64_t length = ReadUnsigned(data + unit, 4), at = unit + 4;
        unsigned offsetSize = 4;
        if (length == 0xffffffff) {
            if (size - at < 8) return true;
            length = ReadUnsigned(data + at, 8);
            at += 8;
            offsetSize = 8;
        } else if (length >= 0xfffffff0) {
            return true;
        }
        if (size - at < 2) return true;
        const unsigned version = static_cast<unsigned>(ReadUnsigned(data + at, 2));
        at += 2;
        unsigned unitType = 0;
        if (version >= 5) {
            if (size - at < 1) return true;
            unitType = data[at];
        }
        if (version >= 2 && version <= 5 && (version < 5 || (unitType >= DW_UT_compile && unitType <= DW_UT_split_type))) {
            if (version < 5) unitType = typesSection ? DW_UT_type : DW_UT_compile;
            const uint64_t first = FirstEntry(unit, offsetSize, version, unitType);
            if (first >= size) return true;  // libdw takes the section to end here
            // The signature ends where the type's offset starts, just before the first entry.
            const bool typeUnit = unitType == DW_UT_type || unitType == DW_UT_split_type;
            if (typeUnit && (!typesSection || version == 4) &&
                !table.Enter(ReadUnsigned(data + first - offsetSize - 8, 8)))
                return false;
        }
        const uint64_t next = unit + 2 * offsetSize - 4 + length;
        if (next <= unit) return true;
        unit = next;
    }
    return true;
}
}  // namespace

SIGNATURE_STEPS SignatureSteps(DEBUG_SECTION info, DEBUG_SECTION types, uint64_t perSignature, uint64_t slack) {
    SIGNATURE_TABLE table(perSignature, slack);
    SIGNATURE_STEPS result;
    result.bounded = EnterSignatures(info, false, table) && EnterSignatures(types, true, table);
    result.signatures = table.signatures();
    result.steps = table.steps();
    return result;
}
