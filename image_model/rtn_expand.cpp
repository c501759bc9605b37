// Corrections of a routine's extent after the fact: the size expansion over the gaps up to its
// outside ranges, and the start fix-up when the previous fetch's last instruction runs into it.
#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/outside_ranges.h"
#include "image_model/rtn_map.h"

void RTN_OUTSIDE_RANGES::AttemptToExpandRtnSize() {
    if (DUZ_HasMessageSink()) {  // the routine's instructions, one trace line each
        DUZ_TRACE("FETCH_RTN_INS", "AttemptToExpandRtnSize " + RTN_Name(_rtn) + "\n");
        for (INS ins = BBL_ins_head(_rtnBbl); INS_Valid(ins); ins = INS_Next(ins))
            DUZ_TRACE("FETCH_RTN_INS", "  " + INS_StringShort(ins) + "\n");
    }
    if (_outsideRanges.empty()) {
        DUZ_TRACE("FETCH_RTN_INS", " no outside ranges, so no expansion\n");
        return;
    }
    ADDRINT current = _lastRegionEnd;
    BBL gap = BBL_Alloc();
    UINT32 decodedForExpansion = 0;
    bool refused = false;
    for (const auto& [key, range] : _outsideRanges) {
        if (range.base >= _rtnStart + _rtnRange) {
            DUZ_TRACE("FETCH_RTN_INS", " outside RTN_Range - so can NOT expand\n");
            refused = true;
            break;
        }
        const ADDRINT stopAt = range.base;
        DUZ_TRACE("FETCH_RTN_INS", "  base " + StringFromAddrint(range.base) + " current " +
                                       StringFromAddrint(current) + " stopAt " + StringFromAddrint(stopAt) + "\n");
        if (stopAt == current) {
            current = range.base + range.size;
            continue;
        }
        if (stopAt < current) {
            DUZ_TRACE("FETCH_RTN_INS", "    !decodedExactlyUpToStopAt\n");
            refused = true;
            break;
        }
        ADDRINT cursor = current;
        UINT32 count = 0;
        while (cursor < stopAt) {
            INS ins = INS_Alloc();
            ADDRINT next = 0;
            if (!Decode(ins, cursor, stopAt - cursor, &next)) {
                INS_Free(ins);
                BBL_DeleteIns(gap);
                DUZ_TRACE("FETCH_RTN_INS", " could NOT be decoded - so can NOT expand\n");
                refused = true;
                break;
            }
            ++count;
            ++decodedForExpansion;
            INS_Append(ins, gap);
            cursor = next;
            DUZ_TRACE("FETCH_RTN_INS", "  " + INS_StringShort(ins) + "\n");
            if (count == _maxDecodedInssForExpansion) {
                DUZ_TRACE("FETCH_RTN_INS", "  too many instructions - so can NOT expand\n");
                if (cursor == stopAt)
                    AddInssDecodedToAppropriatePlaceInRtn(gap, false);
                else
                    BBL_DeleteIns(gap);
                refused = true;
                break;
            }
        }
        if (refused) break;
        AddInssDecodedToAppropriatePlaceInRtn(gap, false);
        current = range.base + range.size;
    }
    DUZ_TRACE("FETCH_RTN_INS", "  decoded for expansion: " + decstr(decodedForExpansion) + "\n");
    BBL_Free(gap);
    if (refused) return;
    SYM sym = RTN_Sym(_rtn);
    if (SYM_Valid(sym)) {
        SYM_SetSize(sym, static_cast<UINT32>(current - _rtnStart));
        DUZ_TRACE("FETCH_RTN_INS", "  RTN size expanded to size " + hexstr(current - _rtnStart) + " end " +
                                       StringFromAddrint(current) + "\n");
    }
}

void RTN_OUTSIDE_RANGES::FixupRtnStartIfNeeded(RTN rtn) {
    if (_ipOfLastInsOfLastRtn == 0) return;
    const ADDRINT start = RTN_Address(rtn);
    const ADDRINT lastEnd = _ipOfLastInsOfLastRtn + _sizeOfLastInsOfLastRtn;
    if (!(_ipOfLastInsOfLastRtn < start && start < lastEnd)) return;
    const ADDRINT surplus = lastEnd - start;
    const ADDRINT range = RTN_Range(rtn);
    if (surplus >= range) return;
    SYM sym = RTN_Sym(rtn);
    DUZ_TRACE("FETCH_RTN_INS", "FixupRtnStartIfNeeded " + StringFromAddrint(start) + " surplus " + hexstr(surplus) +
                                   " last ins " + StringFromAddrint(_ipOfLastInsOfLastRtn) + " ends " +
                                   StringFromAddrint(lastEnd) + " size " + hexstr(RTN_Size(rtn)) + "\n");

    // The routine's entry is the one that holds its start, or there is none: every entry is
    // keyed by its routine's current start and range (entering a routine, cutting it in two and
    // this fix-up re-key it whenever they change either) and keys never overlap, so no entry
    // further on can name it. A walk of all entries would find nothing more, at the cost of the
    // whole map for each routine that another one keeps out of it.
    auto own = RtnMapFind(start);
    if (own == rtn_map.end() || own->second != rtn) {
        DUZ_TRACE("FETCH_RTN_INS", " not found according to the key in the rtn map. Try to search it sequentially. \n");
        own = rtn_map.end();
    }
    // A routine that is not in the map (another one took its key) is still moved, but the map
    // is left alone: the routine before it must not grow over the key that holds its start.
    const bool inMap = own != rtn_map.end();
    if (inMap) rtn_map.erase(own);

    auto before = inMap ? RtnMapFind(start - 1) : rtn_map.end();
    if (before != rtn_map.end()) {
        RTN prev = before->second;
        rtn_map.erase(before);
        const ADDRINT prevAddress = RTN_Address(prev);
        RTN_size(prev) = lastEnd - prevAddress;
        rtn_map.emplace(RTN_KEY(prevAddress, lastEnd), prev);
    }
    if (SYM_Valid(sym) && SYM_size_i(sym) != 0) {
        // A symbol smaller than the surplus has no size left: it becomes unknown.
        const UINT32 size = SYM_size_i(sym);
        SYM_SetSize(sym, size > surplus ? static_cast<UINT32>(size - surplus) : 0);
    }
    RTN_SetVaddr(rtn, RTN_vaddr_i(rtn) + surplus);
    RTN_size(rtn) = range - surplus;
    if (inMap) rtn_map.emplace(RTN_KEY(lastEnd, lastEnd + range - surplus), rtn);
    DUZ_TRACE("FETCH_RTN_INS", "  new size " + hexstr(RTN_Size(rtn)) + " range " + hexstr(range - surplus) + "\n");
}
