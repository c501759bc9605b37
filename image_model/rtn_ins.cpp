// Routine open and close, access to a routine's instructions, the instruction accessors of the
// image model, and the block list of a routine.
#include "image_model/rtn_ins.h"

#include <algorithm>

#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/outside_ranges.h"

namespace {
bool IsOpen(RTN rtn) { return OpenRtn.index() > 0 && rtn == OpenRtn; }

// Decodes the routine's first instruction alone into its one-instruction block.
INS FetchRtnInsFirstOnly(RTN rtn) {
    const FETCH_BYTES bytes = FetchBytesOf(rtn);
    OutsideRanges().FixupRtnStartIfNeeded(rtn);
    const ADDRINT chunkStart = RTN_Address(rtn);
    const ADDRINT range = RTN_Range(rtn);
    const ADDRINT size = RTN_Size(rtn);
    const ADDRINT end = chunkStart + size;
    ADDRINT extentEnd = chunkStart + std::max(range, size);
    ASSERTX(end > chunkStart);
    if (extentEnd < end) extentEnd = ~ADDRINT(0);
    INS found = INS_Invalid();
    ADDRINT position = chunkStart + bytes.offset;
    while (position < end + bytes.offset) {
        INS ins = INS_Alloc();
        ADDRINT next = 0;
        if (FetchDecodeIns(bytes, ins, position - bytes.offset, extentEnd + bytes.offset - position, &next)) {
            found = ins;
            break;
        }
        INS_Free(ins);
        position = (position + 16) & ~ADDRINT(15);
    }
    BBL bbl = BBL_Alloc();
    if (INS_Valid(found)) INS_Append(found, bbl);
    BBL_SetRtn(bbl, rtn);
    RTN_bbl_ins_head_only(rtn) = bbl;
    return found;
}

void CheckOpenForInspection(RTN rtn) {
    ASSERT(IsOpen(rtn), "Call RTN_Open(rtn) before inspecting the instructions of an RTN.\n");
}
}  // namespace

void RTN_Open(RTN rtn) {
    ASSERTQ(rtn.index() > 0, "RTN_valid(rtn)");
    ASSERT(OpenRtn.index() <= 0, "Must use RTN_Close on previous rtn before opening a new rtn\n");
    OpenRtn = rtn;
}

void RTN_OpenAndFetch(RTN rtn) {
    ASSERTQ(rtn.index() > 0, "RTN_valid(rtn)");
    ASSERT(OpenRtn.index() <= 0, "Must use RTN_Close on previous rtn before opening a new rtn\n");
    OpenRtn = rtn;
    FetchRtnIns(rtn);
}

INS RTN_InsHead(RTN rtn) {
    CheckOpenForInspection(rtn);
    if (!RTN_fetched(rtn)) FetchRtnIns(rtn);
    BBL bbl = RTN_bbl_head(rtn);
    return BBL_Valid(bbl) ? BBL_ins_head(bbl) : INS_Invalid();
}

INS RTN_InsTail(RTN rtn) {
    CheckOpenForInspection(rtn);
    if (!RTN_fetched(rtn)) FetchRtnIns(rtn);
    BBL bbl = RTN_bbl_head(rtn);
    return BBL_Valid(bbl) ? BBL_ins_tail(bbl) : INS_Invalid();
}

UINT32 RTN_NumIns(RTN rtn) {
    ASSERT(rtn.index() > 0, "Invalid RTN passed to RTN_NumIns\n");
    if (!RTN_fetched(rtn)) FetchRtnIns(rtn);
    return RTN_numIns(rtn);
}

INS RTN_InsHeadOnly(RTN rtn) {
    CheckOpenForInspection(rtn);
    BBL only = RTN_bbl_ins_head_only(rtn);
    if (BBL_Valid(only)) return BBL_ins_head(only);
    BBL first = RTN_bbl_head(rtn);
    if (BBL_Valid(first)) return BBL_ins_head(first);
    return FetchRtnInsFirstOnly(rtn);
}

void RTN_Close(RTN rtn) {
    ASSERTQ(rtn.index() > 0, "RTN_valid(rtn)");
    ASSERT(rtn == OpenRtn, "Calling RTN_Close on rtn that is not open\n");
    OpenRtn = RTN_Invalid();
    while (BBL_Valid(RTN_bbl_head(rtn))) {
        BBL bbl = RTN_bbl_head(rtn);
        BBL_DeleteIns(bbl);
        BBL_Unlink(bbl);
        BBL_Free(bbl);
    }
    BBL only = RTN_bbl_ins_head_only(rtn);
    if (BBL_Valid(only)) {
        INS head = BBL_ins_head(only);
        ASSERTQ(!INS_Valid(head) || INS_next(head) == INS_INVALID(),
                "INS_next(BBL_ins_head(RTN_bbl_ins_head_only(rtn))) == INS_INVALID()");
        BBL_DeleteIns(only);
        BBL_SetRtn(only, RTN_Invalid());
        BBL_Free(only);
        RTN_bbl_ins_head_only(rtn) = BBL_INVALID();
    }
    RTN_fetched_Set(rtn, false);
}

void ResetOpenRtn() { OpenRtn = RTN_Invalid(); }

// ---- the routine's block list

void BBL_Append(BBL bbl, RTN rtn) {
    BBL tail = RTN_bbl_tail(rtn);
    BBL_SetRtn(bbl, rtn);
    BBL_SetPrev(bbl, tail);
    BBL_SetNext(bbl, BBL_INVALID());
    if (BBL_Valid(tail))
        BBL_SetNext(tail, bbl);
    else
        RTN_bbl_head(rtn) = bbl;
    RTN_bbl_tail(rtn) = bbl;
}

void BBL_Unlink(BBL bbl) {
    RTN rtn = BBL_rtn(bbl);
    BBL prev = BBL_prev(bbl);
    BBL next = BBL_next(bbl);
    if (BBL_Valid(prev))
        BBL_SetNext(prev, next);
    else if (RTN_Valid(rtn))
        RTN_bbl_head(rtn) = next;
    if (BBL_Valid(next))
        BBL_SetPrev(next, prev);
    else if (RTN_Valid(rtn))
        RTN_bbl_tail(rtn) = prev;
    BBL_SetPrev(bbl, BBL_INVALID());
    BBL_SetNext(bbl, BBL_INVALID());
    BBL_SetRtn(bbl, RTN_Invalid());
}

// ---- instructions

bool INS_Valid(INS ins) { return ins.index() != 0; }
INS INS_Invalid() { return INS(); }
INS INS_Next(INS ins) { return INS_next(ins); }
INS INS_Prev(INS ins) { return INS_prev(ins); }
ADDRINT INS_Address(INS ins) { return INS_address(ins); }

UINT64 INS_Size(INS ins) {
    ASSERT(INS_IsOriginal(ins), "Only use INS_Size on original instructions");
    return INS_NextInsIaddr(ins) - INS_Address(ins);
}

RTN INS_Rtn(INS ins) { return RTN_FindByAddress(INS_Address(ins)); }

ADDRINT INS_DirectControlFlowTargetAddress(INS ins) {
    ASSERT(INS_IsDirectControlFlow(ins), "not direct control flow: " + INS_StringShort(ins) + "\n");
    if (INS_IsOriginal(ins) || INS_IsCall(ins)) return INS_DirectControlFlowTargetIaddr(ins);
    return INS_NextInsIaddr(ins);
}

ADDRINT INS_DirectBranchOrCallTargetAddress(INS ins) { return INS_DirectControlFlowTargetAddress(ins); }

ADDRINT INS_NextAddress(INS ins) {
    if (INS_IsOriginal(ins) || INS_IsCall(ins)) return INS_NextInsIaddr(ins);
    ASSERTQ(INS_IsDirectControlFlow(ins), "INS_IsDirectControlFlow(ins)");
    return INS_DirectControlFlowTargetIaddr(ins);
}
