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

namespace {
// The kind of debug sections libdw takes: the most preferred kind among the file's sections.
Kind PreferredKind(Elf* elf, size_t names) {
    Kind kind = kNone;
    for (Elf_Scn* scn = nullptr; kind != kPlain && (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        const char* name = gelf_getshdr(scn, &shdr) ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
        if (name && KindOf(name) > kind) kind = KindOf(name);
    }
    return kind;
}
}  // namespace

DEBUG_SECTION DebugSection(Elf* elf, const char* wanted) {
    size_t names;
    if (!elf || elf_getshdrstrndx(elf, &names) != 0) return {};
    const Kind kind = PreferredKind(elf, names);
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

std::vector<std::string> AlternatePaths(const char* name, const unsigned char* id, size_t idLength,
                                        const std::string& fileDirectory) {
    std::vector<std::string> paths;
    if (idLength >= 3 && idLength <= 64) {
        static const char digits[] = "0123456789abcdef";
        std::string path = "/usr/lib/debug/.build-id/";
        for (size_t i = 0; i < idLength; ++i) {
            if (i == 1) path += '/';
            path += digits[id[i] >> 4];
            path += digits[id[i] & 15];
        }
        paths.push_back(path + ".debug");
    }
    if (name[0] == '/')
        paths.push_back(name);
    else if (!fileDirectory.empty())
        paths.push_back(fileDirectory + name);
    return paths;
}

std::vector<LIBDW_SECTION> LibdwSections(Elf* elf) {
    std::vector<LIBDW_SECTION> sections;
    size_t names;
    if (!elf || elf_getshdrstrndx(elf, &names) != 0) return sections;
    const Kind kind = PreferredKind(elf, names);
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type == SHT_NOBITS || (shdr.sh_flags & SHF_GROUP)) continue;
        const char* name = elf_strptr(elf, names, shdr.sh_name);
        if (!name) continue;
        for (size_t slot = 0; slot < kLibdwSlots; ++slot)
            if (Matches(name, kLibdwSections[slot], kind)) {
                sections.push_back({scn, name[1] == 'z', slot});
                break;
            }
    }
    return sections;
}

bool GnuCompressedSize(const void* bytes, size_t size, uint64_t* inflated) {
    if (!bytes || size < 12 || std::memcmp(bytes, "ZLIB", 4) != 0) return false;
    const unsigned char* b = static_cast<const unsigned char*>(bytes) + 4;
    *inflated = 0;
    for (int i = 0; i < 8; ++i) *inflated = *inflated << 8 | b[i];  // big-endian
    return true;
}

uint64_t InflatedDebugBytes(const std::vector<LIBDW_SECTION>& sections) {
    uint64_t total = 0;
    for (const auto& [scn, gnuName, slot] : sections) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) continue;
        // Every section of a name counts, though libdw keeps only the first that it could
        // inflate: it inflates the others too when the first one fails.
        uint64_t size = 0;
        if (shdr.sh_flags & SHF_COMPRESSED) {
            GElf_Chdr chdr;
            if (gelf_getchdr(scn, &chdr) && chdr.ch_type == ELFCOMPRESS_ZLIB) size = chdr.ch_size;
        } else if (gnuName && !(shdr.sh_flags & SHF_ALLOC)) {
            Elf_Data* raw = elf_rawdata(scn, nullptr);
            if (raw) GnuCompressedSize(raw->d_buf, raw->d_size, &size);
        }
        total = SaturatedSum(total, size);
    }
    return total;
}

uint64_t BoundedLength(const char* p, std::initializer_list<DEBUG_SECTION> sections, uint64_t cap) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    for (const DEBUG_SECTION& section : sections) {
        if (!section.data || s < section.data || s >= section.data + section.size) continue;
        const uint64_t most = std::min<uint64_t>(section.data + section.size - s, cap == UINT64_MAX ? cap : cap + 1);
        const void* nul = std::memchr(s, 0, most);
        return nul ? static_cast<const unsigned char*>(nul) - s : most;
    }
    return 0;
}

namespace {
// A line program's bytes as libdw reads them: the position moves on, and every check that
// fails ends the reading.
struct LineReader {
    const unsigned char* data;
    uint64_t size;     // the section's
    uint64_t at, end;  // the position, and the program's end
    bool Has(uint64_t n) const { return at <= end && end - at >= n; }
    // The number at the position, and the bytes it takes, without moving on.
    uint64_t PeekUleb(uint64_t* bytes = nullptr) const {
        const unsigned char* p = data + at;
        const uint64_t v = ReadUleb(p, data + end);
        if (bytes) *bytes = static_cast<uint64_t>(p - (data + at));
        return v;
    }
    uint64_t Uleb() {
        uint64_t bytes;
        const uint64_t v = PeekUleb(&bytes);
        at += bytes;
        return v;
    }
    // A NUL-terminated string in place: its length, or false when it does not end in the program.
    bool String(uint64_t* length) {
        const void* nul = at < end ? std::memchr(data + at, 0, end - at) : nullptr;
        if (!nul) return false;
        *length = static_cast<const unsigned char*>(nul) - (data + at);
        at += *length + 1;
        return true;
    }
};

// The bytes a value of the form takes in a line program's header (libdw's
// __libdw_form_val_len for the forms it allows there); false when libdw refuses it.
bool SkipLineForm(LineReader& r, unsigned form, unsigned offsetSize) {
    uint64_t n;
    switch (form) {
        case DW_FORM_data1: case DW_FORM_flag: case DW_FORM_strx1: n = 1; break;
        case DW_FORM_data2: case DW_FORM_strx2: n = 2; break;
        case DW_FORM_strx3: n = 3; break;
        case DW_FORM_data4: case DW_FORM_strx4: n = 4; break;
        case DW_FORM_data8: n = 8; break;
        case DW_FORM_data16: n = 16; break;
        case DW_FORM_strp: case DW_FORM_strp_sup: case DW_FORM_line_strp: case DW_FORM_sec_offset:
            n = offsetSize;
            break;
        case DW_FORM_block1:
            if (!r.Has(1)) return false;
            n = 1 + uint64_t{r.data[r.at]};
            break;
        case DW_FORM_block2:
            if (!r.Has(2)) return false;
            n = 2 + ReadUnsigned(r.data + r.at, 2);
            break;
        case DW_FORM_block4:
            if (!r.Has(4)) return false;
            n = 4 + ReadUnsigned(r.data + r.at, 4);
            break;
        case DW_FORM_block: {
            const uint64_t size = r.PeekUleb(&n);
            if (size > UINT64_MAX - n) return false;
            n += size;
            break;
        }
        case DW_FORM_string: {
            uint64_t length;
            return r.String(&length);
        }
        case DW_FORM_udata: case DW_FORM_sdata: case DW_FORM_strx:
            r.PeekUleb(&n);
            break;
        default:
            return false;
    }
    if (!r.Has(n)) return false;
    r.at += n;
    return true;
}

// The string a name of the form gives (libdw's dwarf_formstring on the header's bytes): its
// length, read no further than cap + 1 bytes, and whether it starts with a slash; false when
// libdw finds none. A name in the alternate file counts as empty and relative. A name read by
// index enters its base and step in indexBases.
bool LineFormString(const LineReader& r, unsigned form, unsigned offsetSize, const LINE_NAME_STRINGS& strings,
                    uint64_t cap, uint64_t* length, bool* absolute, std::vector<STR_OFFSETS_BASE>* indexBases) {
    const unsigned char* p = r.data + r.at;
    const uint64_t left = r.at <= r.end ? r.end - r.at : 0;
    *length = 0;
    *absolute = false;
    auto at = [&](DEBUG_SECTION section, const unsigned char* s) {
        *length = BoundedLength(reinterpret_cast<const char*>(s), {section}, cap);
        *absolute = *length > 0 && *s == '/';
        return true;
    };
    auto in = [&](DEBUG_SECTION section, uint64_t offset, bool atEnd) {
        if (!section.data || offset > section.size || (offset == section.size && !atEnd)) return false;
        return offset == section.size || at(section, section.data + offset);
    };
    switch (form) {
        case DW_FORM_string:
            return r.at >= r.size || at({r.data, r.size}, p);
        case DW_FORM_strp:
        case DW_FORM_line_strp:
            if (left < offsetSize) return false;
            return in(form == DW_FORM_strp ? strings.str : strings.lineStr, ReadUnsigned(p, offsetSize), false);
        case DW_FORM_strp_sup:
            // A string of the alternate file's .debug_str; nothing to measure without one.
            if (!strings.altStr.data) return true;
            if (left < offsetSize) return false;
            return in(strings.altStr, ReadUnsigned(p, offsetSize), false);
        case DW_FORM_strx: case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4: {
            uint64_t index;
            if (form == DW_FORM_strx) {
                if (left == 0) return false;
                index = r.PeekUleb();
            } else {
                const unsigned size = form == DW_FORM_strx1 ? 1 : form == DW_FORM_strx2 ? 2 : form == DW_FORM_strx3 ? 3 : 4;
                if (left <= size) return false;
                index = ReadUnsigned(p, size);
            }
            // The unit of a line program has no base for its offsets: libdw takes 0.
            if (indexBases->empty() || indexBases->back().base != 0 || indexBases->back().offsetSize != offsetSize)
                indexBases->push_back({0, offsetSize});
            const DEBUG_SECTION offsets = strings.strOffsets;
            if (!offsets.data || offsets.size < offsetSize || index > (offsets.size - offsetSize) / offsetSize)
                return false;
            return in(strings.str, ReadUnsigned(offsets.data + index * offsetSize, offsetSize), true);
        }
        default:
            return false;
    }
}
}  // namespace

bool CountLineNames(DEBUG_SECTION line, uint64_t offset, unsigned addressSize, uint64_t compDirLength,
                    const LINE_NAME_STRINGS& strings, uint64_t* budget, std::vector<STR_OFFSETS_BASE>* indexBases) {
    auto spend = [&](uint64_t n) {
        if (n > *budget) return false;
        *budget -= n;
        return true;
    };
    uint64_t length, after;
    unsigned offsetSize;
    if (!ReadInitialLength(line, offset, &length, &after, &offsetSize)) return true;
    LineReader r{line.data, line.size, after, after + length};
    if (!r.Has(2)) return true;
    const uint64_t version = ReadUnsigned(r.data + r.at, 2);
    r.at += 2;
    if (version < 2 || version > 5) return true;
    if (version >= 5) {
        // The program names its address size, which must be the unit's: taken as it is, since
        // units of different sizes may name the program.
        if (!r.Has(2) || r.data[r.at + 1] != 0) return true;
        addressSize = r.data[r.at];
        r.at += 2;
    }
    if (!r.Has(offsetSize)) return true;
    const uint64_t headerLength = ReadUnsigned(r.data + r.at, offsetSize);
    r.at += offsetSize;
    const uint64_t headerStart = r.at;
    ++r.at;  // minimum instruction length
    if (version >= 4) {
        if (!r.Has(1) || r.data[r.at] == 0) return true;
        ++r.at;
    }
    if (!r.Has(4)) return true;
    const unsigned lineRange = r.data[r.at + 2], opcodeBase = r.data[r.at + 3];
    r.at += 4;
    // The number of operands of a standard opcode, as the header gives it; -1 past the section.
    const uint64_t lengthsAt = r.at;
    auto operandsOf = [&](unsigned opcode) { return lengthsAt - 1 + opcode < r.size ? int{r.data[lengthsAt - 1 + opcode]} : -1; };
    // libdw steps over opcode_base - 1 lengths, one byte back when opcode_base is 0.
    if (opcodeBase == 0)
        --r.at;
    else if (!r.Has(opcodeBase - 1))
        return true;
    else
        r.at += opcodeBase - 1;

    // The directories' lengths; the longest stands for a directory index read otherwise.
    std::vector<uint64_t> dirs;
    uint64_t longestDir = 0;
    auto addDir = [&](uint64_t n) {
        dirs.push_back(n);
        longestDir = std::max(longestDir, n);
        return spend(n);  // libdw measures each
    };
    // One file name: measured, and written after its directory's name when relative.
    auto addFile = [&](uint64_t nameLength, bool absolute, uint64_t dirLength) {
        return spend(nameLength) && (absolute || spend(dirLength + 1 + nameLength + 1));
    };
    if (version < 5) {
        if (!addDir(compDirLength)) return false;
        while (r.at < r.end && r.data[r.at] != 0) {
            uint64_t n;
            if (!r.String(&n)) return true;
            if (!addDir(n)) return false;
        }
        if (r.at >= r.end) return true;
        ++r.at;
        if (r.at >= r.end) return true;
        while (r.at < r.end && r.data[r.at] != 0) {
            const bool absolute = r.data[r.at] == '/';
            uint64_t n;
            if (!r.String(&n) || r.at >= r.end) return true;
            const uint64_t dir = r.Uleb();
            if (dir >= dirs.size()) return true;
            if (!addFile(n, absolute, dirs[dir])) return false;
            for (int field = 0; field < 2; ++field) {  // modification time, length
                if (r.at >= r.end) return true;
                r.Uleb();
            }
        }
        if (r.at >= r.end) return true;
        ++r.at;
    } else {
        // Entry formats, then the entries: directories, then files.
        for (int table = 0; table < 2; ++table) {
            if (!r.Has(1)) return true;
            const unsigned formats = r.data[r.at++];
            std::vector<unsigned> forms;
            int path = -1, index = -1;
            for (unsigned i = 0; i < formats; ++i) {
                if (!r.Has(1)) return true;
                const uint16_t content = static_cast<uint16_t>(r.Uleb());
                if (!r.Has(1)) return true;
                const uint16_t form = static_cast<uint16_t>(r.Uleb());
                forms.push_back(form);
                if (content == DW_LNCT_path) path = static_cast<int>(i);
                if (content == DW_LNCT_directory_index) index = static_cast<int>(i);
            }
            if (formats > 0 && (path < 0 || (table == 1 && index < 0))) return true;
            if (table == 0 && !r.Has(1)) return true;
            const uint64_t count = r.Uleb();
            if ((formats == 0 && count != 0) || (formats != 0 && count > (r.end - std::min(r.at, r.end)) / formats))
                return true;
            for (uint64_t e = 0; e < count; ++e) {
                // A directory index of another form than these counts as the longest directory.
                uint64_t name = 0, dir = longestDir;
                bool named = false, absolute = false;
                for (unsigned m = 0; m < formats; ++m) {
                    if (static_cast<int>(m) == path) {
                        named = LineFormString(r, forms[m], offsetSize, strings, *budget, &name, &absolute, indexBases);
                    } else if (static_cast<int>(m) == index && r.at < r.end) {
                        const unsigned size = forms[m] == DW_FORM_data1 ? 1 : forms[m] == DW_FORM_data2 ? 2
                                            : forms[m] == DW_FORM_data4 ? 4 : forms[m] == DW_FORM_data8 ? 8 : 0;
                        uint64_t i = UINT64_MAX;
                        if (size && r.Has(size)) {
                            i = ReadUnsigned(r.data + r.at, size);
                        } else if (forms[m] == DW_FORM_udata) {
                            i = r.PeekUleb();
                        }
                        if (i < dirs.size()) dir = dirs[i];
                    }
                    if (!SkipLineForm(r, forms[m], offsetSize)) return true;
                }
                if (!named) return true;
                if (table == 0 ? !addDir(name) : !addFile(name, absolute, dir)) return false;
            }
        }
    }
    // The program, whose DW_LNE_define_file entries add files, when the header ends where its
    // length says (or four bytes before it).
    if (r.at + 4 == headerStart + headerLength) r.at += 4;
    if (r.at != headerStart + headerLength) return true;
    while (r.at < r.end) {
        const unsigned opcode = r.data[r.at++];
        if (opcode >= opcodeBase) {
            if (lineRange == 0) return true;
            continue;
        }
        if (opcode == 0) {
            if (!r.Has(2)) return true;
            const unsigned len = r.data[r.at++];
            if (!r.Has(len)) return true;
            const unsigned sub = r.data[r.at++];
            switch (sub) {
                case DW_LNE_end_sequence:
                    break;
                case DW_LNE_set_address:
                    // libdw checks the unit's address size, then reads four bytes or eight.
                    if (!r.Has(addressSize & 0xff)) return true;
                    r.at += addressSize == 4 ? 4 : 8;
                    break;
                case DW_LNE_define_file: {
                    const bool absolute = r.at < r.end && r.data[r.at] == '/';
                    uint64_t n;
                    if (!r.String(&n) || r.at >= r.end) return true;
                    const uint32_t dir = static_cast<uint32_t>(r.Uleb());
                    if (dir >= dirs.size()) return true;
                    for (int field = 0; field < 2; ++field) {
                        if (r.at >= r.end) return true;
                        r.Uleb();
                    }
                    if (!addFile(n, absolute, dirs[dir])) return false;
                    break;
                }
                case DW_LNE_set_discriminator:
                    if (operandsOf(sub) != 1 || r.at >= r.end) return true;
                    r.Uleb();
                    break;
                case DW_LNE_NVIDIA_inlined_call:
                case DW_LNE_NVIDIA_set_function_name:
                    for (int field = sub == DW_LNE_NVIDIA_inlined_call ? 2 : 1; field > 0; --field) {
                        if (r.at >= r.end) return true;
                        r.Uleb();
                    }
                    break;
                default:
                    if (r.end - (r.at - 1) < len) return true;
                    r.at = r.at + len - 1;
                    break;
            }
            continue;
        }
        // Standard opcodes: their operands are numbers, or two bytes for DW_LNS_fixed_advance_pc.
        if (opcode == DW_LNS_fixed_advance_pc) {
            if (operandsOf(opcode) != 1 || !r.Has(2)) return true;
            r.at += 2;
            continue;
        }
        if (opcode == DW_LNS_const_add_pc && lineRange == 0) return true;
        int operands = operandsOf(opcode);
        if (operands < 0) return true;
        if (opcode <= DW_LNS_set_isa) {
            const bool takesOne = opcode == DW_LNS_advance_pc || opcode == DW_LNS_advance_line ||
                                  opcode == DW_LNS_set_file || opcode == DW_LNS_set_column || opcode == DW_LNS_set_isa;
            if (operands != (takesOne ? 1 : 0)) return true;
        }
        for (; operands > 0; --operands) {
            if (r.at >= r.end) return true;
            r.Uleb();
        }
    }
    return true;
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

// Walks the section's units as libdw walks them (dwarf_next_unit): it stops at a header it cannot
// read and passes over a unit of an unknown version. `typesSection`: .debug_types, where libdw
// takes every unit for a type unit before DWARF 5. For each unit whose header libdw goes on to
// read, visit(unit, offsetSize, version, unitType, first entry) is called; false from it ends
// the walk, and the walk's result is then false.
template <typename Visit>
bool WalkUnits(DEBUG_SECTION section, bool typesSection, Visit visit) {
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
            if (!visit(unit, offsetSize, version, unitType, first)) return false;
        }
        const uint64_t next = unit + 2 * offsetSize - 4 + length;
        if (next <= unit) return true;
        unit = next;
    }
    return true;
}

// Enters the signatures of the section's type units in the table as libdw does. False when the
// table's count passed its bound.
bool EnterSignatures(DEBUG_SECTION section, bool typesSection, SIGNATURE_TABLE& table) {
    return WalkUnits(section, typesSection, [&](uint64_t, unsigned offsetSize, unsigned version, unsigned unitType, uint64_t first) {
        // The signature ends where the type's offset starts, just before the first entry.
        const bool typeUnit = unitType == DW_UT_type || unitType == DW_UT_split_type;
        return !typeUnit || (typesSection && version != 4) ||
               table.Enter(ReadUnsigned(section.data + first - offsetSize - 8, 8));
    });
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

bool TypesHeadersFit(DEBUG_SECTION types) {
    // In .debug_types libdw reads a signature and a type offset after every unit's abbreviation
    // offset, whatever its version, but measures a DWARF 5 header by its unit type.
    return WalkUnits(types, true, [&](uint64_t unit, unsigned offsetSize, unsigned version, unsigned, uint64_t) {
        return FirstEntry(unit, offsetSize, version, DW_UT_type) <= types.size;
    });
}

uint64_t DefaultStrOffsetsBase(DEBUG_SECTION offsets) {
    uint64_t length, after;
    unsigned offsetSize;
    // libdw takes no header when the table's length runs past the section or leaves no room for
    // the version and the padding.
    if (!ReadInitialLength(offsets, 0, &length, &after, &offsetSize) || length < 4) return 0;
    return ReadUnsigned(offsets.data + after, 2) == 5 ? after + 4 : 0;
}

bool AnOffsetIsTheEnd(DEBUG_SECTION offsets, uint64_t strSize, const std::vector<STR_OFFSETS_BASE>& bases) {
    std::unordered_map<uint64_t, uint64_t> lowest;  // offset size x 8 + remainder -> lowest base
    for (const STR_OFFSETS_BASE& b : bases) {
        const uint64_t key = b.offsetSize * 8 + b.base % b.offsetSize;
        auto [it, fresh] = lowest.try_emplace(key, b.base);
        if (!fresh) it->second = std::min(it->second, b.base);
    }
    for (const auto& [key, base] : lowest) {
        const unsigned size = static_cast<unsigned>(key / 8);
        for (uint64_t at = base; at < offsets.size && offsets.size - at >= size; at += size)
            if (ReadUnsigned(offsets.data + at, size) == strSize) return true;
    }
    return false;
}
