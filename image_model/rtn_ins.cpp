// Routine open and close, and access to a routine's instructions: the first request fetches
// them (rtn_fetch.h), RTN_Close frees them.
#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/img_internal.h"
#include "image_model/options.h"
#include "image_model/rtn_fetch.h"

namespace {
bool IsOpen(RTN rtn) { return OpenRtn.index() > 0 && rtn == OpenRtn; }

void CheckOpenForInspection(RTN rtn) {
    ASSERT(IsOpen(rtn), "Call RTN_Open(rtn) before inspecting the instructions of an RTN.\n");
}
}  // namespace

// Records rtn as the one open routine without decoding anything; its instructions are fetched by
// the first RTN_InsHead, RTN_InsTail or RTN_NumIns. Opening a second routine before RTN_Close is
// fatal.
void RTN_Open(RTN rtn) {
    ASSERTQ(rtn.index() > 0, "RTN_valid(rtn)");
    ASSERT(OpenRtn.index() <= 0, "Must use RTN_Close on previous rtn before opening a new rtn\n");
    OpenRtn = rtn;
}

// Same as RTN_Open, but the instructions are decoded at once rather than on the first request.
void RTN_OpenAndFetch(RTN rtn) {
    ASSERTQ(rtn.index() > 0, "RTN_valid(rtn)");
    ASSERT(OpenRtn.index() <= 0, "Must use RTN_Close on previous rtn before opening a new rtn\n");
    OpenRtn = rtn;
    FetchRtnIns(rtn);
}

INS RTN_InsHead(RTN rtn) {
    CheckOpenForInspection(rtn);
    // FetchRtnIns appends one block to the routine's list before any decoding, so the instructions
    // asked for here are always those of the first block.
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

// Unlike head and tail, this does not require the routine to be open, yet it still fetches. The
// instructions stay until the routine is later opened and closed.
UINT32 RTN_NumIns(RTN rtn) {
    ASSERT(rtn.index() > 0, "Invalid RTN passed to RTN_NumIns\n");
    if (!RTN_fetched(rtn)) FetchRtnIns(rtn);
    return RTN_numIns(rtn);
}

// Prefers an earlier head-only decode, then a full fetch. Only when neither exists does it decode
// the first instruction alone, which leaves the routine unfetched, so a later RTN_InsHead still
// does the full sweep.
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
    // Each pass removes the current head block, so the loop ends once the list is empty.
    // BBL_DeleteIns runs first so the block's instructions are freed with it.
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
    // Clearing the flag makes the next open fetch again.
    RTN_fetched_Set(rtn, false);
}

// Leaves the routine's blocks and its fetched flag as they are.
void ResetOpenRtn() { OpenRtn = RTN_Invalid(); }
