#include "duz/debug_info.h"

#include <algorithm>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <map>
#include <queue>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dwarf.h>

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

// Entries of range lists already read, known by libdw's position after each in its section
// (DWARF 5's list section kept apart from the older one's). Compilers share entries only between
// lexical blocks and inlined calls (gcc gives a block whose ranges end like its parent's the tail
// of the parent's list), never between subprograms or between units, the only lists read with a
// set: a list that runs into a read entry comes from a crafted file, where units or subprograms
// that all name one long list would each read it again, in time and memory of the list's length
// times their number. A set that also read the lists of blocks or inlined calls would cut real
// lists short.
using ReadEntries = std::unordered_set<uint64_t>;

// The ranges of a DIE's code (empty when it has none); false on broken range data. With read,
// a list stops at an entry that an earlier list has read.
bool CodeRanges(Dwarf_Die* die, std::vector<Range>& ranges, ReadEntries* read = nullptr) {
    ranges.clear();
    Dwarf_Half version = 0;
    if (read) dwarf_cu_info(die->cu, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    Dwarf_Addr base, start, end;
    ptrdiff_t offset = 0;
    // A bound on the walk: each step consumes at least one byte of range data.
    for (size_t steps = 0; steps < (1u << 24); ++steps) {
        offset = dwarf_ranges(die, offset, &base, &start, &end);
        if (offset == 0) return true;
        if (offset < 0) return false;
        if (end > start) ranges.push_back({start, end});
        // 1 stands for the single range of a low and a high address, not a place in a list.
        if (read && offset != 1 && !read->insert(static_cast<uint64_t>(offset) << 1 | (version >= 5)).second)
            return true;
    }
    return false;
}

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
}  // namespace

struct DEBUG_INFO_FILE::Impl {
    int fd = -1;
    Dwarf* dbg = nullptr;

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

    ~Impl() {
        if (dbg) dwarf_end(dbg);
        if (fd >= 0) ::close(fd);
    }

    // Calls f(unitDie) for each compilation unit; false when the walk failed.
    template <class F>
    bool ForEachUnit(F&& f) {
        Dwarf_CU* cu = nullptr;
        for (;;) {
            Dwarf_Half version;
            uint8_t unitType;
            Dwarf_Die unitDie, subDie;
            int rc = dwarf_get_units(dbg, cu, &cu, &version, &unitType, &unitDie, &subDie);
            if (rc == 1) return true;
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
        ReadEntries read;
        ForEachUnit([&](Dwarf_Die& unit) {
            if (!CodeRanges(&unit, ranges, &read) || ranges.empty()) return true;
            Dwarf_Lines* lines;
            size_t count;
            if (dwarf_getsrclines(&unit, &lines, &count) != 0 || count == 0) lines = nullptr;
            for (const Range& r : ranges) unitRanges.push_back({r.low, r.high, unit, lines});
            return true;
        });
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

    static bool LineOf(Dwarf_Die* unit, Dwarf_Addr address, INT32* column, INT32* line, std::string* file) {
        Dwarf_Line* l = LineAt(unit, address);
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
    impl_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (impl_->fd < 0) return;
    struct stat st;
    if (::fstat(impl_->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    impl_->dbg = dwarf_begin(impl_->fd, DWARF_C_READ);
    if (!impl_->dbg) return;
    // The relocations of an object file are not applied by libdw: its addresses and names would
    // be wrong.
    GElf_Ehdr ehdr;
    Elf* elf = dwarf_getelf(impl_->dbg);
    if (!elf || !gelf_getehdr(elf, &ehdr) || ehdr.e_type == ET_REL) {
        dwarf_end(impl_->dbg);
        impl_->dbg = nullptr;
    }
}

DEBUG_INFO_FILE::~DEBUG_INFO_FILE() = default;

bool DEBUG_INFO_FILE::Valid() const { return impl_->dbg != nullptr; }

bool DEBUG_INFO_FILE::Subprograms(std::map<UINT64, SymbolDebugInfo>& map) {
    map.clear();
    if (!Valid()) return false;
    bool failed = false;
    std::vector<Range> ranges;
    ReadEntries read;
    auto visit = [&](Dwarf_Die* die) {
        if (dwarf_hasattr(die, DW_AT_declaration) || dwarf_func_inline(die) == 1) return;
        if (!CodeRanges(die, ranges, &read)) {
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
    if (impl_->arangesReadable && dwarf_addrdie(impl_->dbg, address, &unit) &&
        Impl::LineOf(&unit, address, column, line, file))
        return true;
    // No .debug_aranges, or it gives no line for the address: the units' own ranges.
    if (!impl_->unitRangesBuilt) impl_->BuildUnitRanges();
    const auto& pieces = impl_->linePieces;
    auto it = std::upper_bound(pieces.begin(), pieces.end(), address,
                               [](Dwarf_Addr a, const Impl::Piece& p) { return a < p.low; });
    if (it == pieces.begin() || address >= (--it)->high) return false;
    return Impl::LineOf(&impl_->unitRanges[it->rank].unit, address, column, line, file);
}
