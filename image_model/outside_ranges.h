// State of a routine's instruction fetch beyond its main range: the direct branch targets that
// leave the main sweep, the outside ranges decoded from them, the size expansion over the gaps
// and the start fix-up that the last instruction of the previous fetch may call for.
//
// The fetch (rtn_fetch.cpp) drives it in this order: FixupRtnStartIfNeeded, Initialize, what
// the sweep meets (the Note... operations, CutAtReturn, AddTarget, RegionEnded), and last
// DisassembleOutsideRanges. The operations live in three files, each calling only downwards:
// rtn_outside.cpp (the outside ranges) -> rtn_expand.cpp (size expansion, start fix-up) ->
// outside_ranges.cpp (the state, targets, placement) -> fetch_bytes.h (decoding).
#pragma once

#include <map>
#include <vector>

#include "image_model/block_places.h"
#include "image_model/fetch_bytes.h"
#include "image_model/img_internal.h"

// The end (exclusive) of the addresses from start on for size bytes, cut at the top of the
// address space as code ranges are: all ones when start + size would reach or wrap past it.
inline ADDRINT EndCutAtTop(ADDRINT start, UINT64 size) {
    return size > ~ADDRINT(0) - start ? ~ADDRINT(0) : start + size;
}

// A memory range: base address and size in bytes.
struct MemRange {
    ADDRINT base = 0;
    ADDRINT size = 0;
};

// A branch target waiting to be decoded.
struct OUTSIDE_TARGET {
    ADDRINT target;
    ADDRINT boundary;  // decoding of the range that starts here stops there; all ones for none
};

// One decoded outside range: covers base <= a < base + size.
struct OUTSIDE_TARGET_MEM_RANGE : MemRange {
    ADDRINT boundary = ~ADDRINT(0);
};

class RTN_OUTSIDE_RANGES {
  public:
    static constexpr UINT32 _maxOutsideInss = 3000;
    static constexpr UINT32 _maxDecodedInssForExpansion = 3000;

    // ---- before the sweep

    // Moves the routine's start past the last instruction of the previous fetch when that
    // instruction runs into it (rtn_expand.cpp). Called before the routine's extent is read.
    void FixupRtnStartIfNeeded(RTN rtn);
    // Resets the state for the routine about to be fetched: bytes is where its bytes are read
    // (its offset is the virtual offset), bbl the routine's block, [start, end) its main range.
    // The last region end and the last instruction of the previous fetch carry over.
    void Initialize(const FETCH_BYTES& bytes, BBL bbl, RTN rtn, ADDRINT start, ADDRINT end, ADDRINT loadOffset,
                    ADDRINT textEnd);
    // Where the routine's bytes are read during this fetch.
    const FETCH_BYTES& Bytes() const { return _bytes; }

    // ---- what the sweep meets

    // An unconditional jump: its successor may be the place for an outside range.
    void NoteUnconditionalJump(INS ins) { AddUJmp(ins); }
    // A direct branch to target: widens the jump targets seen, and records target when branches
    // are followed out of the main range.
    void NoteDirectBranch(ADDRINT target) {
        if (target > HighestJumpTarget) HighestJumpTarget = target;
        if (target < LowestJumpTarget) LowestJumpTarget = target;
        if (DoProcessOutsideJumps) AddTarget(target, 0);
    }
    void NoteIndirectBranch() { HasIndirectBranch = true; }
    // A call (direct, or through an instruction-pointer-relative operand) to target; a target in
    // [rtnStart, rtnEnd) lowers the lowest inside-call target.
    void NoteCall(ADDRINT target, ADDRINT rtnStart, ADDRINT rtnEnd) {
        if (rtnStart <= target && target < rtnEnd && target < PossibleInsideCallLowestTarget)
            PossibleInsideCallLowestTarget = target;
    }
    // A return ending at retEnd. When the return rule allows it (the mode, no indirect branch,
    // no jump or inside call beyond it, no target below rtnStart) the routine's symbol is cut to
    // end there and true tells the sweep to stop; otherwise the return is noted like an
    // unconditional jump and false is returned.
    bool CutAtReturn(RTN rtn, INS ret, ADDRINT retEnd, ADDRINT rtnStart);
    // Records a direct branch target of the routine, or the continuation after a sweep that
    // ended early (boundary 0: none).
    void AddTarget(ADDRINT target, ADDRINT boundary);
    // A region's sweep stopped at address end; tail is the block's last instruction (invalid
    // when the block is empty). The next routine's start fix-up looks at that instruction.
    void RegionEnded(ADDRINT end, INS tail) {
        _lastRegionEnd = end;
        if (INS_Valid(tail)) {
            _ipOfLastInsOfLastRtn = INS_Address(tail);
            _sizeOfLastInsOfLastRtn = static_cast<UINT32>(INS_Size(tail));
        }
    }

    // ---- after the sweep

    // Decodes the recorded targets into the routine's block, then tries the size expansion and
    // empties the per-fetch state (rtn_outside.cpp).
    void DisassembleOutsideRanges();

    // The main range [start, end) of the current, or the last, fetch.
    ADDRINT MainRangeStart() const { return _rtnStart; }
    ADDRINT MainRangeEnd() const { return _rtnEnd; }

  private:
    // rtn_outside.cpp
    void DisassembleOutsideRange(OUTSIDE_TARGET_MEM_RANGE& range);
    bool DecodeAndAddToOutsideRange(ADDRINT& current, OUTSIDE_TARGET_MEM_RANGE& range, ADDRINT stop, BBL bbl);
    // rtn_expand.cpp: widens the routine's symbol size over the outside ranges when the gaps
    // decode exactly.
    void AttemptToExpandRtnSize();
    // outside_ranges.cpp
    // True when the address lies in the main range or in the outside range below it.
    bool AddrInAnyOfRtnRanges(ADDRINT a);
    bool TooManyOutsideInssAdded() const { return _numOutsideInssAdded > _maxOutsideInss; }
    // Moves the instructions of bbl into the routine's block at their place by address.
    void AddInssDecodedToAppropriatePlaceInRtn(BBL bbl, bool useJumps);
    // Notes an unconditional jump or return of the routine.
    void AddUJmp(INS ins) {
        _rtnUJmpInssVec.push_back(ins);
        _places.JumpAdded();
    }
    // Decodes one instruction at address into ins with at most maxBytes bytes, through the
    // fetch's byte window; sets its address. next: the address after it.
    bool Decode(INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next) const {
        return FetchDecodeIns(_bytes, ins, address, maxBytes, next);
    }

    std::map<ADDRINT, OUTSIDE_TARGET> _outsideTargets;
    std::map<ADDRINT, OUTSIDE_TARGET_MEM_RANGE> _outsideRanges;
    BBL _rtnBbl;
    RTN _rtn;
    ADDRINT _rtnStart = 0;
    ADDRINT _rtnRange = 0;
    ADDRINT _rtnEnd = 0;
    ADDRINT _nextRtnStart = 0;
    ADDRINT _virtualOffset = 0;
    ADDRINT _highestOutsideRangeAddrAdded = 0;
    ADDRINT LowestJumpTarget = 0;
    ADDRINT HighestJumpTarget = 0;
    ADDRINT _imgTextSectionHighAddr = 0;
    ADDRINT PossibleInsideCallLowestTarget = 0;
    ADDRINT _secEnd = 0;
    ADDRINT _ipOfLastInsOfLastRtn = 0;
    ADDRINT _lastRegionEnd = 0;
    ADDRINT _lastOutsideRangeEnd = 0;
    INS _lastOutsideRangeIns;
    std::vector<INS> _rtnUJmpInssVec;
    UINT32 _numOutsideInssAdded = 0;
    UINT32 _sizeOfLastInsOfLastRtn = 0;
    bool DoProcessOutsideJumps = false;
    bool HasIndirectBranch = false;

    FETCH_BYTES _bytes;
    // The places in _rtnBbl for decoded instructions; every move into _rtnBbl goes through it.
    BLOCK_PLACES _places;
};

// The one instance of the process.
RTN_OUTSIDE_RANGES& OutsideRanges();
