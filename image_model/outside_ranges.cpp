// The outside-ranges state of the instruction fetch: the one instance, its reset for each
// fetch, the recording of branch targets and the test whether an address is already decoded.
#include "image_model/outside_ranges.h"

#include <algorithm>

#include "duz/ins.h"
#include "duz/messages.h"
#include "duz/util.h"

namespace {
constexpr ADDRINT ALL_ONES = ~ADDRINT(0);

void Trace(const std::string& text) { DUZ_Message("FETCH_RTN_INS", text); }

// Built at static initialisation, never destroyed.
RTN_OUTSIDE_RANGES& outsideRangesInstance = SIMPLE_STATIC_SINGLETON<RTN_OUTSIDE_RANGES>::Instance();
}  // namespace

RTN_OUTSIDE_RANGES& OutsideRanges() { return SIMPLE_STATIC_SINGLETON<RTN_OUTSIDE_RANGES>::Instance(); }

void RTN_OUTSIDE_RANGES::Initialize(BBL bbl, RTN rtn, ADDRINT start, ADDRINT end, ADDRINT memoryOffset,
                                    ADDRINT loadOffset, ADDRINT textEnd) {
    (void)outsideRangesInstance;
    const std::string& name = RTN_Name(rtn);
    DoProcessOutsideJumps = DUZ_SymbolsInit() && name != ".text" && name != "unnamedImageEntryPoint";
    _rtnBbl = bbl;
    _rtn = rtn;
    _rtnStart = start;
    _rtnRange = RTN_Range(rtn);
    _rtnEnd = end;
    RTN next = RTN_Next(rtn);
    _nextRtnStart = RTN_Valid(next) ? RTN_Address(next) : 0;
    _virtualOffset = memoryOffset;
    _highestOutsideRangeAddrAdded = end;
    LowestJumpTarget = ALL_ONES;
    HighestJumpTarget = 0;
    _imgTextSectionHighAddr = textEnd + loadOffset;
    PossibleInsideCallLowestTarget = ALL_ONES;
    SEC sec = RTN_Sec(rtn);
    _secEnd = loadOffset + SEC_vaddr_i(sec) + SEC_size_i(sec);
    _numOutsideInssAdded = 0;
    HasIndirectBranch = false;
}

bool RTN_OUTSIDE_RANGES::Decode(INS ins, ADDRINT address, ADDRINT maxBytes, ADDRINT* next) const {
    return FetchDecodeIns(_bytes, ins, address, maxBytes, next);
}

void RTN_OUTSIDE_RANGES::AddTarget(ADDRINT target, ADDRINT boundary) {
    const ADDRINT rtnAddress = RTN_Address(_rtn);
    const ADDRINT extentEnd = rtnAddress + std::max(RTN_Range(_rtn), RTN_Size(_rtn));
    if (DUZ_HasMessageSink()) Trace("AddTarget " + StringFromAddrint(target) + "\n");
    if (target < rtnAddress || target >= extentEnd) {
        RTN_hasOutsideBranch_Set(_rtn, true);
        if (DUZ_HasMessageSink()) Trace("  RTN_hasOutsideBranch_set\n");
        return;
    }
    if (AddrInAnyOfRtnRanges(target)) return;
    RTN other = RTN_FindByAddress(target);
    if (RTN_Valid(other) && other != _rtn && RTN_Address(other) == target) return;
    if (_outsideTargets.count(target)) return;
    INS trial = INS_Alloc();
    ADDRINT after = 0;
    const bool decoded = Decode(trial, target, extentEnd - target, &after);
    INS_Free(trial);
    if (!decoded) {
        if (DUZ_HasMessageSink())
            Trace("Could not decode branchTarget at " + StringFromAddrint(target + _virtualOffset) +
                  ". Target NOT added\n");
        return;
    }
    _outsideTargets.emplace(target, OUTSIDE_TARGET{target, boundary == 0 ? ALL_ONES : boundary});
    if (DUZ_HasMessageSink()) Trace("  branchTarget added\n");
}

bool RTN_OUTSIDE_RANGES::AddrInAnyOfRtnRanges(ADDRINT a) {
    if (DUZ_HasMessageSink()) Trace("AddrInAnyOfRtnRanges " + StringFromAddrint(a) + "\n");
    if (a > _highestOutsideRangeAddrAdded) return false;
    if (_rtnStart <= a && a < _rtnEnd) return true;
    auto it = _outsideRanges.upper_bound(a);
    if (it == _outsideRanges.begin()) return false;
    --it;
    const OUTSIDE_TARGET_MEM_RANGE& r = it->second;
    const bool in = r.base <= a && a - r.base < r.size;
    if (DUZ_HasMessageSink())
        Trace(std::string("  in range ") + StringFromAddrint(r.base) + (in ? ": yes\n" : ": no\n"));
    return in;
}
