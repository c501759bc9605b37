#include "duz/debug_info.h"

#include <algorithm>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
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

// The ranges of a DIE's code (empty when it has none); false on broken range data.
bool CodeRanges(Dwarf_Die* die, std::vector<Range>& ranges) {
    ranges.clear();
    Dwarf_Addr base, start, end;
    ptrdiff_t offset = 0;
    // A bound on the walk: each step consumes at least one byte of range data.
    for (size_t steps = 0; steps < (1u << 24); ++steps) {
        offset = dwarf_ranges(die, offset, &base, &start, &end);
        if (offset == 0) return true;
        if (offset < 0) return false;
        if (end > start) ranges.push_back({start, end});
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
    // first need.
    struct UnitRange {
        Dwarf_Addr low;
        Dwarf_Addr high;
        Dwarf_Addr maxHigh;  // the largest high of this and every earlier entry
        Dwarf_Die unit;
    };
    bool unitRangesBuilt = false;
    std::vector<UnitRange> unitRanges;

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

    void BuildUnitRanges() {
        unitRangesBuilt = true;
        std::vector<Range> ranges;
        ForEachUnit([&](Dwarf_Die& unit) {
            if (CodeRanges(&unit, ranges))
                for (const Range& r : ranges) unitRanges.push_back({r.low, r.high, 0, unit});
            return true;
        });
        std::sort(unitRanges.begin(), unitRanges.end(),
                  [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
        Dwarf_Addr maxHigh = 0;
        for (UnitRange& r : unitRanges) r.maxHigh = maxHigh = std::max(maxHigh, r.high);
    }

    static bool LineOf(Dwarf_Die* unit, Dwarf_Addr address, INT32* column, INT32* line, std::string* file) {
        Dwarf_Line* l = dwarf_getsrc_die(unit, address);
        if (!l) return false;
        const char* source = dwarf_linesrc(l, nullptr, nullptr);
        int lineNumber;
        if (!source || dwarf_lineno(l, &lineNumber) != 0) return false;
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
    std::vector<Dwarf_Die> pending;
    auto visit = [&](Dwarf_Die* die) {
        if (dwarf_hasattr(die, DW_AT_declaration) || dwarf_func_inline(die) == 1) return;
        if (!CodeRanges(die, ranges)) {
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
    bool walked = impl_->ForEachUnit([&](Dwarf_Die& unit) {
        // Depth-first over the tree, without recursion: a sibling waits under its elder's
        // children. Offsets only grow along a walk, which bounds it even on broken data.
        pending.clear();
        Dwarf_Die child;
        int rc = dwarf_child(&unit, &child);
        if (rc < 0) return false;
        if (rc == 0) pending.push_back(child);
        while (!pending.empty()) {
            Dwarf_Die die = pending.back();
            pending.pop_back();
            Dwarf_Die next;
            rc = dwarf_siblingof(&die, &next);
            if (rc < 0) return false;
            if (rc == 0) {
                if (dwarf_dieoffset(&next) <= dwarf_dieoffset(&die)) return false;
                pending.push_back(next);
            }
            int tag = dwarf_tag(&die);
            if (tag == DW_TAG_subprogram) visit(&die);
            if (MayHoldSubprograms(tag) && dwarf_haschildren(&die)) {
                rc = dwarf_child(&die, &child);
                if (rc < 0) return false;
                if (rc == 0) pending.push_back(child);
            }
        }
        return true;
    });
    return walked && !failed && !map.empty();
}

bool DEBUG_INFO_FILE::SourceLocation(UINT64 address, INT32* column, INT32* line, std::string* file) {
    if (!Valid()) return false;
    Dwarf_Die unit;
    if (dwarf_addrdie(impl_->dbg, address, &unit) && Impl::LineOf(&unit, address, column, line, file)) return true;
    // No .debug_aranges, or it does not cover the address: the units' own ranges.
    if (!impl_->unitRangesBuilt) impl_->BuildUnitRanges();
    auto& ranges = impl_->unitRanges;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](Dwarf_Addr a, const Impl::UnitRange& r) { return a < r.low; });
    while (it != ranges.begin()) {
        --it;
        if (it->maxHigh <= address) break;
        if (address < it->high && Impl::LineOf(&it->unit, address, column, line, file)) return true;
    }
    return false;
}
