// Decoding of the outside ranges of a routine: the code that its direct branches reach beyond
// the main sweep, placed into the routine's block in address order; last the size expansion.
#include <algorithm>

#include "duz/ins.h"
#include "duz/messages.h"
#include "image_model/outside_ranges.h"

// Targets are visited in address order from the map's start; a target already inside one of the
// routine's ranges is dropped without decoding. Otherwise it opens a range that is decoded from
// the target onward. Passes repeat while targets remain. Once the instruction limit is hit, all
// further decoding and the size expansion are skipped. The three containers are cleared at the end
// so the next fetch starts empty.
void RTN_OUTSIDE_RANGES::DisassembleOutsideRanges() {
    DUZ_TRACE("FETCH_RTN_INS", " DisassembleOutsideRanges\n");
    // With an end of 0, the first range can never chain onto a previous one, because the chaining
    // test also requires a base above _rtnStart.
    _lastOutsideRangeEnd = 0;
    _lastOutsideRangeIns = BBL_ins_tail(_rtnBbl);
    bool tooMany = false;
    while (!_outsideTargets.empty()) {
        auto it = _outsideTargets.begin();
        while (it != _outsideTargets.end()) {
            const ADDRINT target = it->first;
            if (!AddrInAnyOfRtnRanges(target)) {
                OUTSIDE_TARGET_MEM_RANGE range;
                range.base = target;
                range.size = 0;
                range.boundary = it->second.boundary;
                DUZ_TRACE("FETCH_RTN_INS", "  new outside range at " + StringFromAddrint(target) + "\n");
                DisassembleOutsideRange(range);
                if (range.base + range.size > _highestOutsideRangeAddrAdded) {
                    _highestOutsideRangeAddrAdded = range.base + range.size;
                    DUZ_TRACE("FETCH_RTN_INS", "  _highestOutsideRangeAddrAdded " +
                                                   StringFromAddrint(_highestOutsideRangeAddrAdded) + "\n");
                }
                _outsideRanges.emplace(target, range);
                // The limit is checked after the range is entered, so a range that crosses the
                // limit is still kept in _outsideRanges.
                if (TooManyOutsideInssAdded()) {
                    DUZ_TRACE("FETCH_RTN_INS", "   tooManyInssAdded\n");
                    tooMany = true;
                    break;
                }
            }
            // The successor is taken in the map's current state: targets recorded while this
            // range was decoded are visited in this pass when they lie above it.
            it = _outsideTargets.erase(it);
        }
        // Targets recorded below the iterator during a pass survive the erasing, so they need
        // another pass.
        if (tooMany || _outsideTargets.empty()) break;
        DUZ_TRACE("FETCH_RTN_INS", "re-iterate over targets\n");
    }
    if (!tooMany) AttemptToExpandRtnSize();
    _outsideRanges.clear();
    _outsideTargets.clear();
    _rtnUJmpInssVec.clear();
}

void RTN_OUTSIDE_RANGES::DisassembleOutsideRange(OUTSIDE_TARGET_MEM_RANGE& range) {
    ADDRINT current = range.base;
    BBL block = BBL_Alloc();
    // Decoding never reads at or past the next routine's start when one is known; otherwise it
    // stops at the boundary carried by the target.
    const ADDRINT stop = _nextRtnStart != 0 ? _nextRtnStart : range.boundary;

    INS insertAfter = INS_Invalid();
    // A range that starts exactly where the previous outside range ended goes right after that
    // range's last instruction. Otherwise it goes after the main block's tail when that tail lies
    // below the base. Failing both, AddInssDecodedToAppropriatePlaceInRtn chooses the place, which
    // keeps the routine's instructions in address order.
    if (range.base == _lastOutsideRangeEnd && range.base > _rtnStart) {
        insertAfter = _lastOutsideRangeIns;
    } else {
        INS tail = BBL_ins_tail(_rtnBbl);
        if (INS_Valid(tail) && INS_Address(tail) < range.base) insertAfter = tail;
    }
    DUZ_TRACE("FETCH_RTN_INS", "*****DisassembleOutsideRange start  at " + StringFromAddrint(current) + "\n");

    while (DecodeAndAddToOutsideRange(current, range, stop, block)) {
        const char* why = nullptr;
        // Any one of these conditions ends the range after the instruction just added; their order
        // only decides which reason is traced.
        if (current >= range.boundary)
            why = "  region end (currentAddr>=memTargetRange->boundary) ";
        else if (TooManyOutsideInssAdded())
            why = " TooManyOutsideInssAdded() ";
        else if (AddrInAnyOfRtnRanges(current))
            why = " addrIn ";
        else if (current >= _imgTextSectionHighAddr)
            why = " currentAddr>=_imgTextSectionHighAddr ";
        else if (current >= _secEnd)
            why = " currentAddr >= _secEnd ";
        else if (current == _nextRtnStart)
            why = "  _nextRtnStart == currentAddr ";
        if (why) {
            DUZ_TRACE("FETCH_RTN_INS", std::string(why) + "boundary " + StringFromAddrint(range.boundary) +
                                           " textEnd " + StringFromAddrint(_imgTextSectionHighAddr) + " secEnd " +
                                           StringFromAddrint(_secEnd) + " nextRtnStart " +
                                           StringFromAddrint(_nextRtnStart) + "\n");
            break;
        }
    }
    DUZ_TRACE("FETCH_RTN_INS", "*****DisassembleOutsideRange ends  at " + StringFromAddrint(current) + "\n");

    // Read before the move, since the block is emptied by it.
    INS last = BBL_ins_tail(block);
    if (INS_Valid(insertAfter)) {
        _places.MoveAfter(block, insertAfter);
        DUZ_TRACE("FETCH_RTN_INS", "  moved after " + StringFromAddrint(INS_Address(insertAfter)) + "\n");
    } else if (INS_Valid(BBL_ins_head(block))) {
        AddInssDecodedToAppropriatePlaceInRtn(block, true);
    }
    // These feed the chaining test of the next range decoded in this call.
    _lastOutsideRangeIns = last;
    _lastOutsideRangeEnd = current;
    BBL_Free(block);
}

// Returns true while decoding should go on. It fails when current is at or past stop, which also
// keeps stop - current from wrapping, or when nothing decodes. Example: stop 0x1010 and current
// 0x100c allow at most 4 bytes.
bool RTN_OUTSIDE_RANGES::DecodeAndAddToOutsideRange(ADDRINT& current, OUTSIDE_TARGET_MEM_RANGE& range, ADDRINT stop,
                                                    BBL bbl) {
    INS ins = INS_Alloc();
    ADDRINT next = 0;
    if (stop <= current || !Decode(ins, current, stop - current, &next)) {
        INS_Free(ins);
        DUZ_TRACE("FETCH_RTN_INS", "Could not decode instruction or instruction is outside allowed range. maxRange: " +
                                       StringFromAddrint(stop) + " " + StringFromAddrint(current + _virtualOffset) +
                                       "\n");
        return false;
    }
    INS_Append(ins, bbl);
    current = next;
    // The range grows to cover each decoded instruction: base 0x2000 and next 0x2005 give size 5.
    range.size = current - range.base;
    DUZ_TRACE("FETCH_RTN_INS", "  " + INS_StringShort(ins) + "\n");
    // Targets found here carry boundary 0 and are recorded only while DoProcessOutsideJumps is
    // set.
    if (INS_IsDirectBranch(ins) && DoProcessOutsideJumps) AddTarget(INS_DirectControlFlowTargetAddress(ins), 0);
    ++_numOutsideInssAdded;
    // An unconditional jump or a return ends the range; it is kept in the jump list first.
    if (INS_IsUJmp(ins) || INS_IsRet(ins)) {
        AddUJmp(ins);
        return false;
    }
    return true;
}
