// State of a routine's instruction fetch beyond its main range: the direct branch targets that
// leave the main sweep, the outside ranges decoded from them, the size expansion over the gaps
// and the start fix-up that the last instruction of the previous fetch may call for.
#pragma once

#include <map>
#include <vector>

#include "image_model/img_internal.h"
#include "image_model/options.h"
#include "image_model/rtn_ins.h"

#ifndef DUZ_MEM_RANGE_DEFINED
#define DUZ_MEM_RANGE_DEFINED
// A memory range: base address and size in bytes.
struct MemRange {
    ADDRINT base = 0;
    ADDRINT size = 0;
};
#endif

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

    // Resets the state for the routine about to be fetched.
    void Initialize(BBL bbl, RTN rtn, ADDRINT start, ADDRINT end, ADDRINT memoryOffset, ADDRINT loadOffset,
                    ADDRINT textEnd);
    // Where the routine's bytes may be read during this fetch (set before Initialize).
    void SetBytes(const FETCH_BYTES& bytes) { _bytes = bytes; }
    const FETCH_BYTES& Bytes() const { return _bytes; }

    // Records a direct branch target of the routine (boundary 0: none).
    void AddTarget(ADDRINT target, ADDRINT boundary);
    // True when the address lies in the main range or in the outside range below it.
    bool AddrInAnyOfRtnRanges(ADDRINT a);
    bool TooManyOutsideInssAdded() const { return _numOutsideInssAdded > _maxOutsideInss; }

    // Decodes the recorded targets into the routine's block, then tries the size expansion and
    // empties the per-fetch state.
    void DisassembleOutsideRanges();
    void DisassembleOutsideRange(OUTSIDE_TARGET_MEM_RANGE& range);
    bool DecodeAndAddToOutsideRange(ADDRINT& current, OUTSIDE_TARGET_MEM_RANGE& range, ADDRINT stop, BBL bbl);
    void AddInssDecodedToAppropriatePlaceInRtn(BBL bbl, bool useJumps);

    // Widens the routine's symbol size over the outside ranges when the gaps decode exactly.
    void AttemptToExpandRtnSize();
    // Moves the routine's start past the last instruction of the previous fetch when that
    // instruction runs into it.
    void FixupRtnStartIfNeeded(RTN rtn);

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

  private:
    // Decodes one instruction at address into ins with at most maxBytes bytes, through the
    // fetch's byte window; sets its address. next: the address after it.
    bool Decode(INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next) const;

    FETCH_BYTES _bytes;
};

// The one instance of the process.
RTN_OUTSIDE_RANGES& OutsideRanges();
