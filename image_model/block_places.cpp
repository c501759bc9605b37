// The two searches that place decoded instructions into a routine's block, kept in step with the
// block while runs are moved into it.
#include "image_model/block_places.h"

#include <algorithm>
#include <cmath>

#include "duz/ins.h"

namespace {
constexpr ADDRINT ALL_ONES = ~ADDRINT(0);
// Segments are cut to about the square root of the block's length at the first search: a search
// then passes over as many segments as it walks instructions inside one.
constexpr UINT32 MIN_SEGMENT_LENGTH = 32;
}  // namespace

bool BLOCK_PLACES::checkByWalks = false;
UINT64 BLOCK_PLACES::mismatches = 0;

INS BLOCK_PLACES::WalkFirstAtOrAbove(BBL block, ADDRINT a) {
    for (INS ins = BBL_ins_head(block); ins.is_valid(); ins = INS_next(ins))
        if (INS_address(ins) >= a) return ins;
    return INS_INVALID();
}

INS BLOCK_PLACES::WalkAfterJumpAround(const std::vector<INS>& jumps, ADDRINT a) {
    for (INS j : jumps) {
        INS next = INS_next(j);
        if (INS_address(j) < a && next.is_valid() && INS_address(next) > a) return next;
    }
    return INS_INVALID();
}

INT32 BLOCK_PLACES::Get(const std::vector<SLOT>& slots, INS ins) const {
    const size_t i = static_cast<size_t>(ins.index());
    return i < slots.size() && slots[i].stamp == stamp_ ? slots[i].value : -1;
}

void BLOCK_PLACES::Set(std::vector<SLOT>& slots, INS ins, INT32 value) {
    const size_t i = static_cast<size_t>(ins.index());
    if (i >= slots.size()) slots.resize(std::max(i + 1, slots.size() * 2));
    slots[i] = SLOT{stamp_, value};
}

void BLOCK_PLACES::Reset(BBL block, const std::vector<INS>* jumps) {
    block_ = block;
    jumps_ = jumps;
    if (++stamp_ == 0) {
        // After 2^32 fetches the stamps start over: forget every slot once.
        segmentOf_.clear();
        jumpPos_.clear();
        stamp_ = 1;
    }
    segmentsBuilt_ = false;
    segments_.clear();
    firstSegment_ = -1;
    jumpTreeBuilt_ = false;
    leaves_ = 0;
    lowest_.clear();
    highest_.clear();
}

// ---- the block in segments

void BLOCK_PLACES::BuildSegments() {
    segmentsBuilt_ = true;
    const UINT32 n = BBL_NumIns(block_);
    segmentLength_ = std::max(MIN_SEGMENT_LENGTH, static_cast<UINT32>(std::sqrt(static_cast<double>(n))));
    if (n > 0) firstSegment_ = Cut(-1, BBL_ins_head(block_), BBL_ins_tail(block_), -1);
}

INT32 BLOCK_PLACES::Cut(INT32 seg, INS first, INS last, INT32 after) {
    if (seg < 0) {
        seg = static_cast<INT32>(segments_.size());
        segments_.emplace_back();
    }
    segments_[seg] = SEGMENT{first, first, 0, 0, -1};
    INT32 current = seg;
    for (INS ins = first;; ins = INS_next(ins)) {
        if (segments_[current].count == segmentLength_) {
            const INT32 fresh = static_cast<INT32>(segments_.size());
            segments_[current].next = fresh;
            segments_.push_back(SEGMENT{ins, ins, 0, 0, -1});
            current = fresh;
        }
        SEGMENT& s = segments_[current];
        s.last = ins;
        ++s.count;
        s.highest = std::max(s.highest, INS_address(ins));
        Set(segmentOf_, ins, current);
        if (ins == last) break;
    }
    segments_[current].next = after;
    return seg;
}

void BLOCK_PLACES::JoinSegment(INT32 seg, INS head, INS tail, UINT32 count, ADDRINT highest, bool atFirst,
                               bool atLast) {
    for (INS ins = head;; ins = INS_next(ins)) {
        Set(segmentOf_, ins, seg);
        if (ins == tail) break;
    }
    SEGMENT& s = segments_[seg];
    s.count += count;
    s.highest = std::max(s.highest, highest);
    if (atFirst) s.first = head;
    if (atLast) s.last = tail;
    if (s.count > 2 * segmentLength_) SplitSegment(seg);
}

void BLOCK_PLACES::SplitSegment(INT32 seg) {
    const SEGMENT s = segments_[seg];
    Cut(seg, s.first, s.last, s.next);
}

INS BLOCK_PLACES::FirstAtOrAbove(ADDRINT a) {
    const INS found = SegmentFirstAtOrAbove(a);
    if (checkByWalks && found != WalkFirstAtOrAbove(block_, a)) ++mismatches;
    return found;
}

INS BLOCK_PLACES::SegmentFirstAtOrAbove(ADDRINT a) {
    if (!segmentsBuilt_) BuildSegments();
    for (INT32 seg = firstSegment_; seg >= 0; seg = segments_[seg].next) {
        const SEGMENT& s = segments_[seg];
        if (s.highest < a) continue;
        for (INS ins = s.first;; ins = INS_next(ins)) {
            if (INS_address(ins) >= a) return ins;
            if (ins == s.last) break;
        }
    }
    return INS_INVALID();
}

// ---- the jumps in a tree by their order

void BLOCK_PLACES::BuildJumpTree(size_t capacity) {
    jumpTreeBuilt_ = true;
    leaves_ = 1;
    while (leaves_ < capacity) leaves_ *= 2;
    lowest_.assign(2 * leaves_, ALL_ONES);
    highest_.assign(2 * leaves_, 0);
    for (size_t i = 0; i < jumps_->size(); ++i) {
        Set(jumpPos_, (*jumps_)[i], static_cast<INT32>(i));
        FillJumpLeaf(i);
    }
    for (size_t node = leaves_ - 1; node >= 1; --node) PullUp(node);
}

void BLOCK_PLACES::FillJumpLeaf(size_t pos) {
    INS j = (*jumps_)[pos];
    INS next = INS_next(j);
    lowest_[leaves_ + pos] = INS_address(j);
    // No successor: nothing lies above the jump, as with a successor at address 0.
    highest_[leaves_ + pos] = next.is_valid() ? INS_address(next) : 0;
}

void BLOCK_PLACES::PullUp(size_t node) {
    lowest_[node] = std::min(lowest_[2 * node], lowest_[2 * node + 1]);
    highest_[node] = std::max(highest_[2 * node], highest_[2 * node + 1]);
}

void BLOCK_PLACES::SetJumpLeaf(size_t pos) {
    FillJumpLeaf(pos);
    for (size_t node = (leaves_ + pos) / 2; node >= 1; node /= 2) PullUp(node);
}

void BLOCK_PLACES::JumpAdded() {
    if (!jumpTreeBuilt_) return;
    const size_t pos = jumps_->size() - 1;
    if (pos >= leaves_) {
        BuildJumpTree(2 * leaves_);
        return;
    }
    Set(jumpPos_, jumps_->back(), static_cast<INT32>(pos));
    SetJumpLeaf(pos);
}

void BLOCK_PLACES::RefreshJump(INS ins) {
    if (!jumpTreeBuilt_ || !ins.is_valid()) return;
    const INT32 pos = Get(jumpPos_, ins);
    if (pos >= 0) SetJumpLeaf(static_cast<size_t>(pos));
}

INT32 BLOCK_PLACES::LeftmostJumpAround(size_t node, ADDRINT a) const {
    // A subtree can hold the jump only when some jump lies below a and some successor above it;
    // at a leaf both are the same jump's.
    if (!(lowest_[node] < a && highest_[node] > a)) return -1;
    if (node >= leaves_) return static_cast<INT32>(node - leaves_);
    const INT32 left = LeftmostJumpAround(2 * node, a);
    return left >= 0 ? left : LeftmostJumpAround(2 * node + 1, a);
}

INS BLOCK_PLACES::AfterJumpAround(ADDRINT a) {
    INS found = INS_INVALID();
    if (!jumps_->empty()) {
        if (!jumpTreeBuilt_) BuildJumpTree(jumps_->size());
        const INT32 pos = LeftmostJumpAround(1, a);
        if (pos >= 0) found = INS_next((*jumps_)[static_cast<size_t>(pos)]);
    }
    if (checkByWalks && found != WalkAfterJumpAround(*jumps_, a)) ++mismatches;
    return found;
}

// ---- moves

void BLOCK_PLACES::Move(BBL src, INS ins, bool after) {
    const INS head = BBL_ins_head(src);
    const INS tail = BBL_ins_tail(src);
    if (!head.is_valid()) return;
    // The instruction that will precede the run, and where the run lands among the segments.
    INS before;
    if (after)
        before = ins;
    else
        before = ins.is_valid() ? INS_prev(ins) : BBL_ins_tail(block_);
    UINT32 count = 0;
    ADDRINT top = 0;
    if (segmentsBuilt_) {
        for (INS i = head;; i = INS_next(i)) {
            ++count;
            top = std::max(top, INS_address(i));
            if (i == tail) break;
        }
    }
    if (after)
        BBL_MoveInsToAfter(src, block_, ins);
    else
        BBL_MoveInsToBefore(src, block_, ins);

    if (segmentsBuilt_) {
        if (firstSegment_ < 0) {
            // The block was empty when cut: the run is its one segment.
            firstSegment_ = 0;
            segments_.push_back(SEGMENT{head, head, 0, 0, -1});
            JoinSegment(0, head, tail, count, top, true, true);
        } else if (before.is_valid()) {
            const INT32 seg = Get(segmentOf_, before);
            if (seg >= 0) {
                JoinSegment(seg, head, tail, count, top, false, segments_[seg].last == before);
            } else {
                // An instruction that reached the block some other way: cut the block afresh at
                // the next search.
                segmentsBuilt_ = false;
                segments_.clear();
                firstSegment_ = -1;
            }
        } else {
            // At the start of the block.
            JoinSegment(firstSegment_, head, tail, count, top, true, false);
        }
    }
    RefreshJump(before);
    RefreshJump(tail);
}

void BLOCK_PLACES::MoveAfter(BBL src, INS ins) { Move(src, ins, true); }
void BLOCK_PLACES::MoveBefore(BBL src, INS ins) { Move(src, ins, false); }
