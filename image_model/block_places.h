// Where decoded instructions go in a routine's block. The outside ranges and the size expansion
// move runs of instructions into the block at a place found by one of two searches:
//   - FirstAtOrAbove: the first instruction of the block, in list order, whose address is at or
//     above a given address;
//   - AfterJumpAround: the successor of the first of the routine's unconditional jumps and
//     returns, in the order they were met, that lies below a given address while its successor
//     in the block lies above it.
// Both give what a walk from the start of the block (of the jumps) gives, without the walk:
// the block is cut into segments in list order, each knowing its highest address, and the jumps
// sit in a tree by their order that knows, per subtree, the lowest jump address and the highest
// successor address. Each is built on its first search in a fetch; from then on every move into
// the block goes through MoveAfter and MoveBefore, which keep them in step.
#pragma once

#include <vector>

#include "image_model/img_internal.h"

class BLOCK_PLACES {
  public:
    // Starts the searches over block, whose unconditional jumps and returns the caller keeps in
    // jumps, in the order met (every instruction there is in block or at the end of a block about
    // to be moved into it). Forgets what an earlier block left.
    void Reset(BBL block, const std::vector<INS>* jumps);
    // The caller has appended one instruction to its jumps.
    void JumpAdded();

    // The first instruction of the block, in list order, whose address is >= a; invalid when
    // none is.
    INS FirstAtOrAbove(ADDRINT a);
    // INS_Next(j) of the first j of the jumps with INS_Address(j) < a < INS_Address(INS_Next(j));
    // invalid when no jump has a successor around a.
    INS AfterJumpAround(ADDRINT a);

    // Move every instruction of src into the block, order kept, right after (before) ins, which
    // is in the block; with ins invalid, at the start (the end) of the block. src is left empty.
    void MoveAfter(BBL src, INS ins);
    void MoveBefore(BBL src, INS ins);

    // The same searches by walking from the start of the block (of the jumps).
    static INS WalkFirstAtOrAbove(BBL block, ADDRINT a);
    static INS WalkAfterJumpAround(const std::vector<INS>& jumps, ADDRINT a);
    // Set by tests: every search also walks, and counts in mismatches when the walk gives
    // another answer.
    static bool checkByWalks;
    static UINT64 mismatches;

  private:
    struct SEGMENT {
        INS first, last;  // in list order; the segment holds first..last
        UINT32 count = 0;
        ADDRINT highest = 0;
        INT32 next = -1;  // the segment after it in list order, -1 at the end
    };
    // A value per instruction handle, valid only in the fetch whose stamp it carries.
    struct SLOT {
        UINT32 stamp = 0;
        INT32 value = -1;
    };
    INT32 Get(const std::vector<SLOT>& slots, INS ins) const;
    void Set(std::vector<SLOT>& slots, INS ins, INT32 value);

    void BuildSegments();
    INS SegmentFirstAtOrAbove(ADDRINT a);
    // The segment that the run src (already measured) joins at the place given; splits it when
    // it grows too long.
    void JoinSegment(INT32 seg, INS head, INS tail, UINT32 count, ADDRINT highest, bool atFirst, bool atLast);
    void SplitSegment(INT32 seg);
    // Cuts the instructions first..last (in list order) into segments of segmentLength_, the
    // first of them seg (a new one when seg < 0), followed in list order by the segment after;
    // returns the first.
    INT32 Cut(INT32 seg, INS first, INS last, INT32 after);

    void BuildJumpTree(size_t capacity);
    // The leaf of jump pos, from the jump and its successor; the node from its two children.
    void FillJumpLeaf(size_t pos);
    void PullUp(size_t node);
    // FillJumpLeaf, then every node above it.
    void SetJumpLeaf(size_t pos);
    void RefreshJump(INS ins);
    INT32 LeftmostJumpAround(size_t node, ADDRINT a) const;

    void Move(BBL src, INS ins, bool after);

    BBL block_;
    const std::vector<INS>* jumps_ = nullptr;
    UINT32 stamp_ = 0;

    bool segmentsBuilt_ = false;
    UINT32 segmentLength_ = 0;
    std::vector<SEGMENT> segments_;
    INT32 firstSegment_ = -1;
    std::vector<SLOT> segmentOf_;

    bool jumpTreeBuilt_ = false;
    size_t leaves_ = 0;  // a power of two; leaf i is node leaves_ + i
    std::vector<ADDRINT> lowest_;   // per node: the lowest jump address below it
    std::vector<ADDRINT> highest_;  // per node: the highest successor address below it
    std::vector<SLOT> jumpPos_;
};
