// The routine instruction fetch: the routine's extent cut at data markers, a linear sweep of
// each chunk that tells the outside ranges what it meets, and the hand-over to the outside
// ranges; and the decode of a routine's first instruction alone.
#include "image_model/rtn_fetch.h"

#include <algorithm>

#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/fetch_bytes.h"
#include "image_model/outside_ranges.h"
#include "image_model/sym_tables.h"

namespace {
constexpr ADDRINT ALL_ONES = ~ADDRINT(0);

// Linear sweep of the positions [from, to) into bbl. startPos, endPos and maxEndPos are the
// positions of the routine's start, of the end of its main range and of the end of its extent;
// offset is the virtual offset (position = address + offset). What the sweep meets is told to
// the outside ranges: the jumps, calls and returns, and where it stopped.
void DisassembleRegion(RTN rtn, BBL bbl, ADDRINT from, ADDRINT to, UINT64 startPos, UINT64 endPos, UINT64 maxEndPos,
                       UINT64 offset) {
    RTN_OUTSIDE_RANGES& outside = OutsideRanges();
    DUZ_TRACE("FETCH_RTN_INS",
              "DisassembleRegion " + StringFromAddrint(from - offset) + "-" + StringFromAddrint(to - offset) + "\n");
    const ADDRINT rtnStart = startPos - offset;
    const ADDRINT rtnEnd = endPos - offset;
    ADDRINT p = from;
    INS last = INS_Invalid();  // the instruction of the loop's last step, if it decoded one
    UINT32 count = 0;
    while (p < to) {
        INS ins = INS_Alloc();
        ADDRINT next = 0;
        if (!FetchDecodeIns(outside.Bytes(), ins, p - offset, maxEndPos - p, &next)) {
            INS_Free(ins);
            DUZ_TRACE("FETCH_RTN_INS", "  could not decode at " + StringFromAddrint(p - offset) + "\n");
            p = (p + 16) & ~ADDRINT(15);
            last = INS_Invalid();
            continue;
        }
        INS_Append(ins, bbl);
        p = next + offset;
        last = ins;
        ++count;
        DUZ_TRACE("FETCH_RTN_INS", "  " + INS_StringShort(ins) + "\n");
        if (INS_IsBranch(ins)) {
            if (INS_IsUJmp(ins)) outside.NoteUnconditionalJump(ins);
            if (INS_IsDirectBranch(ins))
                outside.NoteDirectBranch(INS_DirectControlFlowTargetAddress(ins));
            else
                outside.NoteIndirectBranch();
        } else if (INS_IsCall(ins)) {
            if (INS_IsDirectCall(ins))
                outside.NoteCall(INS_DirectControlFlowTargetAddress(ins), rtnStart, rtnEnd);
            else if (INS_IsIpRelAddr(ins))
                outside.NoteCall(INS_IpRelTargetIaddr(ins), rtnStart, rtnEnd);
        } else if (INS_IsRet(ins)) {
            if (outside.CutAtReturn(rtn, ins, p - offset, rtnStart)) break;
        }
    }
    if (INS_Valid(last) && (INS_HasFallThrough(last) || INS_IsCall(last))) {
        if (RTN_Size(rtn) < RTN_Range(rtn)) {
            DUZ_TRACE("FETCH_RTN_INS", "  fall-through target " + StringFromAddrint(p - offset) + " added\n");
            outside.AddTarget(p - offset, rtnStart + RTN_Range(rtn));
        } else {
            DUZ_TRACE("FETCH_RTN_INS", "  no fall-through target\n");
        }
    }
    outside.RegionEnded(p - offset, BBL_ins_tail(bbl));
    DUZ_TRACE("FETCH_RTN_INS", "  decoded " + decstr(count) + " instructions\n");
}
}  // namespace

void FetchRtnIns(RTN rtn) {
    if (RTN_fetched(rtn)) return;
    RTN_fetched_Set(rtn, true);
    RTN_OUTSIDE_RANGES& outside = OutsideRanges();
    const FETCH_BYTES bytes = FetchBytesOf(rtn);
    const ADDRINT offset = bytes.offset;
    BBL bbl = BBL_Alloc();
    BBL_Append(bbl, rtn);

    outside.FixupRtnStartIfNeeded(rtn);

    const ADDRINT start = RTN_Address(rtn);
    const ADDRINT range = RTN_Range(rtn);
    const ADDRINT size = RTN_Size(rtn);
    const ADDRINT end = start + std::min(range, size);
    ADDRINT maxEnd = start + std::max(range, size);
    if (end <= start) {
        // Only a crafted file puts a routine's end past the top of the address space.
        DUZ_TRACE("FETCH_RTN_INS", "routine end wraps: nothing fetched\n");
        return;
    }
    if (maxEnd < end) maxEnd = ALL_ONES;

    SEC sec = RTN_Sec(rtn);
    IMG img = SEC_Img(sec);
    const IMG_SEGMENT text = IMG_text_segment(img);
    // Cut at the top of the address space like the code ranges (an image without program
    // headers, whose segment is all ones, gets no limit there either).
    const ADDRINT textEnd = EndCutAtTop(text.seg_vaddr_i, text.seg_vsize_i);
    const ADDRINT loadOffset = IMG_load_offset(img);
    DUZ_TRACE("FETCH_RTN_INS", "FetchRtnIns " + RTN_Name(rtn) + " start " + StringFromAddrint(start) + " end " +
                                   StringFromAddrint(end) + " maxEnd " + StringFromAddrint(maxEnd) + " text " +
                                   StringFromAddrint(text.seg_vaddr_i) + "-" + StringFromAddrint(textEnd) +
                                   " load offset " + StringFromAddrint(loadOffset) + " virtual offset " +
                                   StringFromAddrint(offset) + " section " + StringFromAddrint(SEC_vaddr_i(sec)) + "+" +
                                   hexstr(SEC_size_i(sec)) + "\n");

    outside.Initialize(bytes, bbl, rtn, start, end, loadOffset, textEnd);

    auto sweep = [&](ADDRINT from, ADDRINT to) {
        DisassembleRegion(rtn, bbl, from + offset, to + offset, start + offset, end + offset, maxEnd + offset, offset);
    };

    ADDRINT chunkStart = start;
    bool restIsData = false;
    SYM sym = RTN_Sym(rtn);
    while (SYM_Valid(sym)) {
        const ADDRINT address = SYM_Address(sym);
        if (address >= end) break;
        if (!SYM_IsDataMarker(sym)) {
            sym = SYM_Next(sym);
            continue;
        }
        if (std::min(address, end) > chunkStart) sweep(chunkStart, address);
        do {
            sym = SYM_Next(sym);
        } while (SYM_Valid(sym) && SYM_Address(sym) < end && SYM_IsDataMarker(sym));
        if (!SYM_Valid(sym) || SYM_Address(sym) >= end) {
            restIsData = true;
            break;
        }
        // Symbols appended out of address order never move the sweep back below code that
        // was already swept (nor below the routine's start).
        chunkStart = std::max(chunkStart, SYM_Address(sym));
        sym = SYM_Next(sym);
    }
    if (!restIsData && end > chunkStart) sweep(chunkStart, end);

    outside.DisassembleOutsideRanges();
}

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
