// Routine discovery: code ranges, the walk of the symbol list, aliases, splits and "_init".
#include "image_model/rtn_discovery.h"

#include <map>
#include <set>

#include "duz/messages.h"
#include "image_model/img_open.h"
#include "image_model/img_internal.h"
#include "image_model/lists.h"
#include "image_model/options.h"
#include "image_model/rtn_map.h"

namespace {

bool InRange(ADDRINT address, ADDRINT start, UINT64 size) { return start <= address && address - start < size; }

// A routine for code that no symbol covers: named after its section, without a symbol. It
// shares the section's name, which outlives it, rather than copying it: a code section may
// give many routines (a gap and pieces of 200000 bytes), and its name may be long.
RTN NewArtificialRtn(SEC sec, ADDRINT vaddr) {
    const RTN rtn = RTN_Alloc();
    RTN_SetVaddr(rtn, vaddr);
    RTN_ShareName(rtn, SEC_name(sec));
    RTN_artificial_Set(rtn, true);
    return rtn;
}

// The routine takes the symbol's address, name and symbol.
void TakeSymbol(RTN rtn, SYM sym) {
    RTN_SetVaddr(rtn, SYM_Value(sym));
    RTN_ShareName(rtn, &SYM_Name(sym));
    RTN_sym(rtn) = sym;
}

// A symbol at the current routine's address: a dynamic symbol wins over a non-dynamic one;
// between two of the same kind the first stays, unless the short-name rule is on.
void ApplyAlias(RTN rtn, SYM sym) {
    const bool symDynamic = SYM_Dynamic(sym);
    const SYM current = RTN_sym(rtn);
    const bool rtnDynamic = SYM_valid(current) && SYM_Dynamic(current);
    if (symDynamic && !rtnDynamic) {
        TakeSymbol(rtn, sym);
    } else if (symDynamic == rtnDynamic && KnobShortName.Value()) {
        UseShortName(rtn, sym);
    }
}

// Length of the part of a name before its first '@'.
UINT32 BaseNameLength(const std::string& name) {
    const size_t at = name.find('@');
    return static_cast<UINT32>(at == std::string::npos ? name.size() : at);
}

// For every code range, the section IMG_FindSecByIaddr gives for its original start (the first
// mapped section in list order that holds it), found in one pass over the sections instead of
// one walk of the section list per range: a file may have tens of thousands of code sections.
// A section that reaches or wraps past the top of the address space holds its addresses up to
// the top, as its code range does.
std::map<ADDRINT, SEC> SectionsOfRanges(IMG img, const CODE_RANGE_MAP& ranges) {
    const ADDRINT loadOffset = IMG_load_offset(img);
    std::set<ADDRINT> pending;
    for (const auto& range : ranges) pending.insert(range.first - loadOffset);
    std::map<ADDRINT, SEC> found;
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec) && !pending.empty(); sec = SEC_next(sec)) {
        if (!SEC_mapped(sec)) continue;
        const ADDRINT low = SEC_vaddr_i(sec);
        const UINT64 size = SEC_size_i(sec);
        for (auto it = pending.lower_bound(low); it != pending.end() && *it - low < size;) {
            found.emplace(*it, sec);
            it = pending.erase(it);
        }
    }
    return found;
}

// The walk of one code range against the symbol cursor. Returns the current routine after it.
RTN WalkRange(IMG img, ADDRINT start, UINT64 size, RTN current, SYM& sym, const std::map<ADDRINT, SEC>& sections) {
    const ADDRINT loadOffset = IMG_load_offset(img);

    // Symbols below the range make no routine here.
    while (SYM_valid(sym) && SYM_Address(sym) < start) sym = SYM_next(sym);

    const auto holder = sections.find(start - loadOffset);
    if (holder == sections.end()) return current;
    const SEC sec = holder->second;

    if (!SYM_valid(sym) || SYM_Address(sym) - start >= size) {
        // No symbol in the range: one artificial routine (or a chain of pieces) covers it.
        const RTN rtn = NewArtificialRtn(sec, start - loadOffset);
        RTN_Append(rtn, sec);
        return FinalizeRtn(rtn, size);
    }
    if (SYM_Address(sym) > start) {
        // The gap before the first symbol; its range is set when the next routine starts.
        current = NewArtificialRtn(sec, start - loadOffset);
        RTN_Append(current, sec);
    }

    do {
        const ADDRINT address = SYM_Address(sym);
        const bool currentInRange = RTN_valid(current) && InRange(RTN_Address(current), start, size);
        if (RTN_valid(current) && SYM_Value(sym) == RTN_vaddr_i(current)) {
            ApplyAlias(current, sym);
        } else if (currentInRange && address < RTN_Address(current)) {
            // A symbol out of address order (appended behind the sorted list) that lies below
            // the current routine: it would give that routine a negative range. Passed over.
        } else {
            if (currentInRange) FinalizeRtn(current, address - RTN_Address(current));
            const RTN rtn = RTN_Alloc();
            TakeSymbol(rtn, sym);
            RTN_Append(rtn, sec);
            current = rtn;
        }
        sym = SYM_next(sym);
    } while (SYM_valid(sym) && InRange(SYM_Address(sym), start, size));

    return FinalizeRtn(current, start + size - RTN_Address(current));
}

// Makes sure a routine named "_init" exists where the image has an init function.
void ApplyInitRule(IMG img) {
    if (RTN_Valid(IMG_FindRtnByName(img, "_init"))) return;

    const SEC sec = IMG_FindSecByName(img, ".init");
    const ADDRINT init = IMG_init(img);
    if (SEC_valid(sec) && SEC_size_i(sec) != 0 && SEC_type(sec) == SEC_TYPE_EXEC && SEC_vaddr_i(sec) == init) {
        const RTN initRtn = SEC_rtn_head(sec);
        if (RTN_valid(initRtn)) {
            RTN_SetName(initRtn, "_init");
            const SYM sym = SYM_Alloc();
            SYM_Init(sym, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, "_init", 0, init, 0, nullptr, true, false, 0);
            REGSYM_Append(sym, img);
            RTN_sym(initRtn) = sym;
            return;
        }
        // The routines of the ".init" range went to another section (or it got no range):
        // name whatever routine starts at the init address, as below.
    }
    if (init != ~ADDRINT(0)) RTN_CreateAt(init + IMG_load_offset(img), "_init");
}

}  // namespace

CODE_RANGE_MAP FindCodeRanges(IMG img) {
    CODE_RANGE_MAP ranges;
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec)) {
        DUZ_TRACE("IMAGE", "FindCodeRanges: section " + *SEC_name(sec) + " type " +
                               SEC_TYPE_StringShort(SEC_type(sec)) + "\n");
        if (SEC_type(sec) != SEC_TYPE_EXEC || SEC_Size(sec) == 0) continue;
        const ADDRINT start = SEC_Address(sec);
        UINT64 size = SEC_Size(sec);
        // A range ends at the top of the address space at the latest, so that every routine's
        // end is an address.
        if (size > ~ADDRINT(0) - start) size = ~ADDRINT(0) - start;
        if (size == 0) continue;
        if (ranges.emplace(start, size).second)
            DUZ_TRACE("IMAGE", "FindCodeRanges: range " + hexstr(start) + " size " + hexstr(size) + "\n");
    }
    return ranges;
}

RTN FinalizeRtn(RTN rtn, UINT64 size) {
    while (size > RTN_MAX_RANGE) {
        RTN_size(rtn) = RTN_MAX_RANGE;
        const SEC sec = RTN_sec(rtn);
        const RTN piece = NewArtificialRtn(sec, RTN_vaddr_i(rtn) + RTN_MAX_RANGE);
        RTN_InsertAfter(piece, rtn, sec);
        DUZ_TRACE("FETCH_RTN_INS", "FinalizeRtn: new piece of " + RTN_Name(rtn) + " at " +
                                       hexstr(RTN_Address(piece)) + "\n");
        size -= RTN_MAX_RANGE;
        rtn = piece;
    }
    RTN_size(rtn) = size;
    return rtn;
}

void UseShortName(RTN rtn, SYM sym) {
    const std::string& rtnName = RTN_Name(rtn);
    const std::string& symName = SYM_Name(sym);
    const UINT32 p = BaseNameLength(rtnName);
    const UINT32 q = BaseNameLength(symName);
    const bool rtnVersioned = p != rtnName.size();
    const bool symVersioned = q != symName.size();
    if (q < p || (q == p && !rtnVersioned && symVersioned)) TakeSymbol(rtn, sym);
}

void MakeRtns(IMG img) {
    CODE_RANGE_MAP ranges = FindCodeRanges(img);
    NotifyDataRanges(img, &ranges);

    RTN current = RTN_Invalid();
    SYM sym = IMG_regsym_head(img);
    const std::map<ADDRINT, SEC> sections = SectionsOfRanges(img, ranges);
    for (const auto& [start, size] : ranges) current = WalkRange(img, start, size, current, sym, sections);

    AddRtnsToMap(img);
    ApplyInitRule(img);
}
