// The routine map, the look-ups of routines by address and by name, and routine creation at an
// address.
#include "image_model/rtn_map.h"

#include <iterator>

#include "duz/client.h"
#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/lists.h"
#include "image_model/options.h"

RTN_MAP rtn_map;

RTN_KEY::RTN_KEY(UINT64 start, UINT64 end) : _start(start), _end(end) { ASSERTX(_end >= _start); }

RTN_MAP::iterator RtnMapFind(ADDRINT address) {
    // Closing an image destroys its routines from the lowest address up: when the first key is
    // not below the address it is the lower bound, without a search.
    auto it = rtn_map.begin();
    if (it == rtn_map.end() || it->first._end <= address) it = rtn_map.lower_bound(RTN_KEY(address, address));
    if (it != rtn_map.end() && address >= it->first._start) return it;
    return rtn_map.end();
}

void AddRtnsToMap(IMG img) {
    for (SEC sec = IMG_sec_head(img); SEC_valid(sec); sec = SEC_next(sec)) {
        for (RTN rtn = SEC_rtn_head(sec); RTN_valid(rtn); rtn = RTN_next(rtn)) {
            RTN_in_map_Set(rtn, true);
            ASSERTX(RTN_size(rtn) != 0);
            const ADDRINT start = RTN_Address(rtn);
            const ADDRINT end = start + RTN_size(rtn);
            // A routine that overlaps one already entered (the same start, or code sections of
            // a malformed file that overlap) is not entered: the keys in the map never overlap,
            // so that they stay in one consistent order.
            // Routines come in address order: a key above every key in the map needs no search.
            auto above = rtn_map.end();
            if (!rtn_map.empty() && std::prev(rtn_map.end())->first._end > start)
                above = rtn_map.lower_bound(RTN_KEY(start, start));
            if (above != rtn_map.end() && above->first._start < end) continue;
            rtn_map.emplace_hint(above, RTN_KEY(start, end), rtn);
            DUZ_TRACE("FETCH_RTN_INS", "AddRtnsToMap: " + RTN_Name(rtn) + " at " + hexstr(start) + " size " +
                                           hexstr(RTN_Size(rtn)) + " range " + hexstr(RTN_size(rtn)) + "\n");
        }
    }
}

RTN RTN_FindByAddress(ADDRINT address) {
    CheckDuzClientLock("RTN_FindByAddress");
    RTN found = RTN_Invalid();
    auto it = RtnMapFind(address);
    if (it != rtn_map.end()) found = it->second;
    CheckDuzClientLock("RTN_FindByAddress");
    return found;
}

std::string RTN_FindNameByAddress(ADDRINT address) {
    DUZ_LockClient();
    RTN rtn = RTN_FindByAddress(address);
    std::string name = RTN_Valid(rtn) ? RTN_Name(rtn) : std::string();
    DUZ_UnlockClient();
    return name;
}

RTN IMG_FindRtnByName(IMG img, const std::string& name) {
    // The first function symbol of that name decides; later ones are not tried.
    SYM sym = IMG_regsym_head(img);
    while (SYM_valid(sym) && !(SYM_type(sym) == VAL_TYPE_RTN && SYM_Name(sym) == name)) sym = SYM_next(sym);
    if (!SYM_valid(sym)) return RTN_Invalid();

    const ADDRINT address = SYM_value_i(sym) + IMG_load_offset(img);
    RTN rtn = RTN_FindByAddress(address);
    const bool found = rtn.index() > 0 && RTN_Address(rtn) == address;
    DUZ_TRACE("IMAGE", "IMG_FindRtnByName: found " + name + (found ? " yes" : " no") + "\n");
    DUZ_TRACE("IMAGE", " addr=" + hexstr(RTN_valid(rtn) ? RTN_Address(rtn) : 0) + "\n");
    return found ? rtn : RTN_Invalid();
}

RTN RTN_FindByName(IMG img, const char* name) {
    CheckDuzClientLock("RTN_FindByName");
    DUZ_TRACE("IMAGE", std::string("RTN_FindByName: ") + name + "\n");
    RTN rtn = IMG_FindRtnByName(img, name);
    // An ifunc resolver stands for its implementation. Routines carry no link to one, so a
    // resolver routine is always without it (no symbol is ever given the resolver role).
    if (RTN_Valid(rtn) && SYM_valid(RTN_sym(rtn)) && SYM_ifunc_type(RTN_sym(rtn)) == SYM_IFUNC_TYPE_RESOLVER) {
        DUZ_FATAL("RTN " + decstr(rtn.index()) + " is ifunc resolver but don't have a valid ifunc implementation");
    }
    CheckDuzClientLock("RTN_FindByName");
    return rtn;
}

RTN RTN_CreateAt(ADDRINT address, std::string name) {
    CheckDuzClientLock("RTN_CreateAt");
    ASSERT(!(OpenRtn.index() > 0), "Must use RTN_Close on previous rtn before creating a new rtn\n");

    const RTN base = RTN_FindByAddress(address);
    if (!RTN_Valid(base)) {
        CheckDuzClientLock("RTN_CreateAt");
        return RTN_Invalid();
    }

    const SEC sec = RTN_sec(base);
    const IMG img = SEC_img(sec);
    const ADDRINT vaddr = address - IMG_load_offset(img);
    const SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_RTN, false, SYM_IFUNC_TYPE_NONE, name, 0, vaddr, 0, nullptr, true, false, 0);
    REGSYM_Append(sym, img);

    RTN result;
    const ADDRINT start = RTN_Address(base);
    if (address == start) {
        // Rename: the routine keeps its range and its key.
        RTN_SetName(base, name);
        RTN_in_map_Set(base, true);
        RTN_sym(base) = sym;
        RTN_artificial_Set(base, false);
        result = base;
    } else {
        // Cut the routine in two at the address.
        const ADDRINT end = start + RTN_size(base);
        const RTN cut = RTN_Alloc();
        RTN_SetVaddr(cut, vaddr);
        RTN_SetName(cut, name);
        RTN_size(cut) = end - address;
        RTN_InsertAfter(cut, base, sec);
        RTN_in_map_Set(cut, true);

        auto it = rtn_map.find(RTN_KEY(start, end));
        if (it != rtn_map.end()) rtn_map.erase(it);
        RTN_size(base) = address - start;
        rtn_map.emplace(RTN_KEY(start, address), base);
        rtn_map.emplace(RTN_KEY(address, end), cut);

        RTN_sym(cut) = sym;
        result = cut;
    }
    CheckDuzClientLock("RTN_CreateAt");
    return result;
}
