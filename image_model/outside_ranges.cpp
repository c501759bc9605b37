// The outside-ranges state of the instruction fetch: the one instance, its reset for each
// fetch, the return rule, the recording of branch targets, the test whether an address is
// already decoded, and the placement of decoded instructions into the routine's block.
#include "image_model/outside_ranges.h"

#include <algorithm>

#include "duz/ins.h"
#include "duz/messages.h"
#include "duz/util.h"
#include "image_model/options.h"

namespace {
constexpr ADDRINT ALL_ONES = ~ADDRINT(0);

// Built at static initialisation, never destroyed.
RTN_OUTSIDE_RANGES& outsideRangesInstance = SIMPLE_STATIC_SINGLETON<RTN_OUTSIDE_RANGES>::Instance();

// The return rule applies in mode "always", and in mode "auto" to a routine whose symbol has no
// size. A routine without a symbol keeps its range: it has no size the rule could shrink.
bool ReturnRuleMode(RTN rtn) {
    SYM sym = RTN_Sym(rtn);
    if (!SYM_Valid(sym)) return false;
    const std::string& mode = KnobReduceRtnSizeMode.Value();
    return mode == "always" || (mode == "auto" && SYM_size_i(sym) == 0);
}
}  // namespace

RTN_OUTSIDE_RANGES& OutsideRanges() { return SIMPLE_STATIC_SINGLETON<RTN_OUTSIDE_RANGES>::Instance(); }

void RTN_OUTSIDE_RANGES::Initialize(const FETCH_BYTES& bytes, BBL bbl, RTN rtn, ADDRINT start, ADDRINT end,
                                    ADDRINT loadOffset, ADDRINT textEnd) {
    (void)outsideRangesInstance;
    _bytes = bytes;
    const std::string& name = RTN_Name(rtn);
    DoProcessOutsideJumps = DUZ_SymbolsInit() && name != ".text" && name != "unnamedImageEntryPoint";
    _rtnBbl = bbl;
    _places.Reset(bbl, &_rtnUJmpInssVec);
    _rtn = rtn;
    _rtnStart = start;
    _rtnRange = RTN_Range(rtn);
    _rtnEnd = end;
    RTN next = RTN_Next(rtn);
    _nextRtnStart = RTN_Valid(next) ? RTN_Address(next) : 0;
    _virtualOffset = bytes.offset;
    _highestOutsideRangeAddrAdded = end;
    LowestJumpTarget = ALL_ONES;
    HighestJumpTarget = 0;
    _imgTextSectionHighAddr = EndCutAtTop(loadOffset, textEnd);
    PossibleInsideCallLowestTarget = ALL_ONES;
    SEC sec = RTN_Sec(rtn);
    // A section that reaches or wraps past the top of the address space ends there, as its code
    // range does; a wrapped end would stop every outside range at its first instruction.
    _secEnd = EndCutAtTop(loadOffset + SEC_vaddr_i(sec), SEC_size_i(sec));
    _numOutsideInssAdded = 0;
    HasIndirectBranch = false;
}

bool RTN_OUTSIDE_RANGES::CutAtReturn(RTN rtn, INS ret, ADDRINT retEnd, ADDRINT rtnStart) {
    DUZ_TRACE("FETCH_RTN_INS", "  ret: indirect " + decstr(HasIndirectBranch) + " outside jumps " +
                                   decstr(DoProcessOutsideJumps) + " highest " + StringFromAddrint(HighestJumpTarget) +
                                   " lowest " + StringFromAddrint(LowestJumpTarget) + " inside call " +
                                   StringFromAddrint(PossibleInsideCallLowestTarget) + "\n");
    if (ReturnRuleMode(rtn) && !HasIndirectBranch && DoProcessOutsideJumps && HighestJumpTarget < retEnd &&
        LowestJumpTarget >= rtnStart &&
        (_lastRegionEnd < PossibleInsideCallLowestTarget || PossibleInsideCallLowestTarget < rtnStart) &&
        retEnd - rtnStart < RTN_Size(rtn)) {
        SYM_SetSize(RTN_Sym(rtn), static_cast<UINT32>(retEnd - rtnStart));
        DUZ_TRACE("FETCH_RTN_INS", "  size reduced to " + hexstr(retEnd - rtnStart) + "\n");
        return true;
    }
    AddUJmp(ret);
    return false;
}

void RTN_OUTSIDE_RANGES::AddTarget(ADDRINT target, ADDRINT boundary) {
    const ADDRINT rtnAddress = RTN_Address(_rtn);
    const ADDRINT extentEnd = rtnAddress + std::max(RTN_Range(_rtn), RTN_Size(_rtn));
    DUZ_TRACE("FETCH_RTN_INS", "AddTarget " + StringFromAddrint(target) + "\n");
    if (target < rtnAddress || target >= extentEnd) {
        RTN_hasOutsideBranch_Set(_rtn, true);
        DUZ_TRACE("FETCH_RTN_INS", "  RTN_hasOutsideBranch_set\n");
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
        DUZ_TRACE("FETCH_RTN_INS", "Could not decode branchTarget at " + StringFromAddrint(target + _virtualOffset) +
                                       ". Target NOT added\n");
        return;
    }
    _outsideTargets.emplace(target, OUTSIDE_TARGET{target, boundary == 0 ? ALL_ONES : boundary});
    DUZ_TRACE("FETCH_RTN_INS", "  branchTarget added\n");
}

bool RTN_OUTSIDE_RANGES::AddrInAnyOfRtnRanges(ADDRINT a) {
    DUZ_TRACE("FETCH_RTN_INS", "AddrInAnyOfRtnRanges " + StringFromAddrint(a) + "\n");
    if (a > _highestOutsideRangeAddrAdded) return false;
    if (_rtnStart <= a && a < _rtnEnd) return true;
    auto it = _outsideRanges.upper_bound(a);
    if (it == _outsideRanges.begin()) return false;
    --it;
    const OUTSIDE_TARGET_MEM_RANGE& r = it->second;
    const bool in = r.base <= a && a - r.base < r.size;
    DUZ_TRACE("FETCH_RTN_INS", std::string("  in range ") + StringFromAddrint(r.base) + (in ? ": yes\n" : ": no\n"));
    return in;
}

void RTN_OUTSIDE_RANGES::AddInssDecodedToAppropriatePlaceInRtn(BBL bbl, bool useJumps) {
    INS head = BBL_ins_head(bbl);
    if (!INS_Valid(head)) return;
    const ADDRINT first = INS_Address(head);
    // After an unconditional jump or return below the new instructions whose successor lies
    // above them: nothing falls into that gap. Else before the first instruction at or above
    // them, in list order.
    INS place = useJumps ? _places.AfterJumpAround(first) : INS_Invalid();
    if (!INS_Valid(place)) place = _places.FirstAtOrAbove(first);
    if (INS_Valid(place)) {
        _places.MoveBefore(bbl, place);
        DUZ_TRACE("FETCH_RTN_INS", "  moved before " + StringFromAddrint(INS_Address(place)) + "\n");
        return;
    }
    // Nothing of the routine lies at or above the new instructions: they go to its end.
    _places.MoveBefore(bbl, INS_Invalid());  // no instruction given: appends at the end
    DUZ_TRACE("FETCH_RTN_INS", "  appended at the end\n");
}
