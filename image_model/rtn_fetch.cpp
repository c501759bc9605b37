// The routine instruction fetch: the routine's extent cut at data markers, a linear sweep of
// each chunk, the size reduction after a return, and the hand-over to the outside ranges.
#include <algorithm>

#include "duz/client.h"
#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/outside_ranges.h"
#include "image_model/rtn_ins.h"
#include "image_model/sym_tables.h"

namespace {
constexpr ADDRINT ALL_ONES = ~ADDRINT(0);
constexpr ADDRINT MAX_INS_BYTES = 15;

void Trace(const std::string& text) { DUZ_Message("FETCH_RTN_INS", text); }

// The return rule applies in mode "always", and in mode "auto" to a routine whose symbol has no
// size. A routine without a symbol keeps its range: it has no size the rule could shrink.
bool ReturnRuleMode(RTN rtn) {
    SYM sym = RTN_Sym(rtn);
    if (!SYM_Valid(sym)) return false;
    const std::string& mode = KnobReduceRtnSizeMode.Value();
    return mode == "always" || (mode == "auto" && SYM_size_i(sym) == 0);
}
}  // namespace

FETCH_BYTES FetchBytesOf(RTN rtn) {
    FETCH_BYTES bytes;
    SEC sec = RTN_Sec(rtn);
    IMG img = SEC_Img(sec);
    if (IMG_runtime_loaded(img) && !IMG_decode_from_file(img)) {
        // Code read in place in memory.
        bytes.unbounded = true;
        return bytes;
    }
    // A section without bytes in the file has nothing to decode: the view stays empty.
    if (!SEC_BytesView(sec).Valid()) return bytes;
    bytes.view = IMG_BytesView(img);
    bytes.offset = reinterpret_cast<ADDRINT>(SEC_data_i(sec)) - IMG_load_offset(img) - SEC_vaddr_i(sec);
    return bytes;
}

bool FetchDecodeIns(const FETCH_BYTES& bytes, INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next) {
    ADDRINT limit = std::min(maxBytes, MAX_INS_BYTES);
    const ADDRINT position = address + bytes.offset;
    const UINT8* start;
    if (bytes.unbounded) {
        start = reinterpret_cast<const UINT8*>(position);
    } else {
        const ADDRINT base = reinterpret_cast<ADDRINT>(bytes.view.Base());
        if (!bytes.view.Valid() || position < base || position - base >= bytes.view.Size()) return false;
        const UINT64 offset = position - base;
        limit = std::min<ADDRINT>(limit, bytes.view.Size() - offset);
        start = bytes.view.At(offset, limit);
        if (start == nullptr) return false;
    }
    if (limit == 0) return false;
    const UINT8* cursor = start;
    if (!ClientInt()->INS_InitOriginalIns(ins, cursor, static_cast<UINT32>(limit), nullptr)) return false;
    INS_SetAddress(ins, address);
    *next = address + static_cast<ADDRINT>(cursor - start);
    return true;
}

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
        if (DUZ_HasMessageSink()) Trace("routine end wraps: nothing fetched\n");
        return;
    }
    if (maxEnd < end) maxEnd = ALL_ONES;

    SEC sec = RTN_Sec(rtn);
    IMG img = SEC_Img(sec);
    const IMG_SEGMENT text = IMG_text_segment(img);
    const ADDRINT textEnd = text.seg_vaddr_i + text.seg_vsize_i;
    const ADDRINT loadOffset = IMG_load_offset(img);
    if (DUZ_HasMessageSink())
        Trace("FetchRtnIns " + RTN_Name(rtn) + " start " + StringFromAddrint(start) + " end " +
              StringFromAddrint(end) + " maxEnd " + StringFromAddrint(maxEnd) + " text " +
              StringFromAddrint(text.seg_vaddr_i) + "-" + StringFromAddrint(textEnd) + " load offset " +
              StringFromAddrint(loadOffset) + " virtual offset " + StringFromAddrint(offset) + " section " +
              StringFromAddrint(SEC_vaddr_i(sec)) + "+" + hexstr(SEC_size_i(sec)) + "\n");

    outside.SetBytes(bytes);
    outside.Initialize(bbl, rtn, start, end, offset, loadOffset, textEnd);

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

void DisassembleRegion(RTN rtn, BBL bbl, ADDRINT from, ADDRINT to, UINT64 startPos, UINT64 endPos, UINT64 maxEndPos,
                       UINT64 offset) {
    RTN_OUTSIDE_RANGES& outside = OutsideRanges();
    const bool trace = DUZ_HasMessageSink();
    if (trace)
        Trace("DisassembleRegion " + StringFromAddrint(from - offset) + "-" + StringFromAddrint(to - offset) + "\n");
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
            if (trace) Trace("  could not decode at " + StringFromAddrint(p - offset) + "\n");
            p = (p + 16) & ~ADDRINT(15);
            last = INS_Invalid();
            continue;
        }
        INS_Append(ins, bbl);
        p = next + offset;
        last = ins;
        ++count;
        if (trace) Trace("  " + INS_StringShort(ins) + "\n");
        if (INS_IsBranch(ins)) {
            if (INS_IsUJmp(ins)) outside._rtnUJmpInssVec.push_back(ins);
            if (INS_IsDirectBranch(ins)) {
                const ADDRINT t = INS_DirectControlFlowTargetAddress(ins);
                if (t > outside.HighestJumpTarget) outside.HighestJumpTarget = t;
                if (t < outside.LowestJumpTarget) outside.LowestJumpTarget = t;
                if (outside.DoProcessOutsideJumps) outside.AddTarget(t, 0);
            } else {
                outside.HasIndirectBranch = true;
            }
        } else if (INS_IsCall(ins)) {
            bool known = false;
            ADDRINT t = 0;
            if (INS_IsDirectCall(ins)) {
                t = INS_DirectControlFlowTargetAddress(ins);
                known = true;
            } else if (INS_IsIpRelAddr(ins)) {
                t = INS_IpRelTargetIaddr(ins);
                known = true;
            }
            if (known && rtnStart <= t && t < rtnEnd && t < outside.PossibleInsideCallLowestTarget)
                outside.PossibleInsideCallLowestTarget = t;
        } else if (INS_IsRet(ins)) {
            const ADDRINT retEnd = p - offset;
            if (trace)
                Trace("  ret: indirect " + decstr(outside.HasIndirectBranch) + " outside jumps " +
                      decstr(outside.DoProcessOutsideJumps) + " highest " +
                      StringFromAddrint(outside.HighestJumpTarget) + " lowest " +
                      StringFromAddrint(outside.LowestJumpTarget) + " inside call " +
                      StringFromAddrint(outside.PossibleInsideCallLowestTarget) + "\n");
            if (ReturnRuleMode(rtn) && !outside.HasIndirectBranch && outside.DoProcessOutsideJumps &&
                outside.HighestJumpTarget < retEnd && outside.LowestJumpTarget >= rtnStart &&
                (outside._lastRegionEnd < outside.PossibleInsideCallLowestTarget ||
                 outside.PossibleInsideCallLowestTarget < rtnStart) &&
                retEnd - rtnStart < RTN_Size(rtn)) {
                SYM_SetSize(RTN_Sym(rtn), static_cast<UINT32>(retEnd - rtnStart));
                if (trace) Trace("  size reduced to " + hexstr(retEnd - rtnStart) + "\n");
                break;
            }
            outside._rtnUJmpInssVec.push_back(ins);
        }
    }
    if (INS_Valid(last) && (INS_HasFallThrough(last) || INS_IsCall(last))) {
        if (RTN_Size(rtn) < RTN_Range(rtn)) {
            if (trace) Trace("  fall-through target " + StringFromAddrint(p - offset) + " added\n");
            outside.AddTarget(p - offset, rtnStart + RTN_Range(rtn));
        } else if (trace) {
            Trace("  no fall-through target\n");
        }
    }
    outside._lastRegionEnd = p - offset;
    INS tail = BBL_ins_tail(bbl);
    if (INS_Valid(tail)) {
        outside._ipOfLastInsOfLastRtn = INS_Address(tail);
        outside._sizeOfLastInsOfLastRtn = static_cast<UINT32>(INS_Size(tail));
    }
    if (trace) Trace("  decoded " + decstr(count) + " instructions\n");
}
