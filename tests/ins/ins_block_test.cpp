// Instruction and block records: lists, moves, deletion, counts, handle reuse, misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "duz/messages.h"
#include "ins_test_util.h"

namespace {

// A block of nops of the given sizes, at consecutive addresses from base.
BBL MakeBlock(std::initializer_list<int> sizes, ADDRINT base, std::vector<INS>* out) {
    // Nop encodings indexed by their byte length from 1 to 5; entry 0 is empty, so sizes must stay
    // within 1..5.
    static const char* nops[] = {"", "90", "66 90", "0f 1f 00", "0f 1f 40 00", "0f 1f 44 00 00"};
    BBL bbl = BBL_Alloc();
    ADDRINT address = base;
    for (int size : sizes) {
        std::vector<UINT8> code = Bytes(nops[size]);
        INS ins = DecodeAt(code.data(), 0, address);
        INS_Append(ins, bbl);
        out->push_back(ins);
        address += static_cast<ADDRINT>(size);
    }
    return bbl;
}

// The block's list read forwards and backwards; the instructions' block links checked.
std::vector<INS> Walk(BBL bbl) {
    std::vector<INS> forward, backward;
    for (INS i = BBL_ins_head(bbl); i.is_valid(); i = INS_next(i)) {
        EXPECT_EQ(INS_bbl(i), bbl);
        forward.push_back(i);
    }
    // Inserting at the front rebuilds head-to-tail order from the tail walk, so any broken prev
    // link makes the two vectors differ.
    for (INS i = BBL_ins_tail(bbl); i.is_valid(); i = INS_prev(i)) backward.insert(backward.begin(), i);
    EXPECT_EQ(forward, backward);
    return forward;
}

TEST(InsBlock, AppendCountsAndUnlink) {
    std::vector<INS> a;
    BBL bbl = MakeBlock({1, 3, 5, 2}, 0x1000, &a);
    EXPECT_EQ(Walk(bbl), a);
    EXPECT_EQ(BBL_NumIns(bbl), 4u);
    // The byte size is the sum of the instruction sizes: 1 + 3 + 5 + 2 = 11, and a[2] sits at
    // 0x1000 + 1 + 3.
    EXPECT_EQ(BBL_ByteSize(bbl), 11u);
    EXPECT_EQ(INS_address(a[2]), 0x1004u);

    INS_Unlink(a[0]);  // head
    INS_Unlink(a[3]);  // tail
    // Unlinking head and tail first leaves a[1] and a[2]; removing a[2] then leaves a
    // one-instruction block whose size is a[1]'s 3 bytes.
    INS_Unlink(a[2]);  // then the last
    EXPECT_EQ(Walk(bbl), std::vector<INS>{a[1]});
    EXPECT_EQ(BBL_ByteSize(bbl), 3u);
    for (INS i : {a[0], a[2], a[3]}) {
        EXPECT_FALSE(INS_bbl(i).is_valid());
        EXPECT_FALSE(INS_next(i).is_valid() || INS_prev(i).is_valid());
        // Unlinked instructions no longer belong to the block and must be freed on their own.
        INS_Free(i);
    }
    BBL_Free(bbl);  // frees the instruction left in it
}

TEST(InsBlock, Moves) {
    struct MoveCase {
        const char* name;
        bool after;
        int at;  // index into dst, -1 for no instruction
        std::vector<int> expected;  // dst's order: 0..2 its own, 10.. src's
    };
    // With no instruction given, moving after puts src at dst's front and moving before puts it at
    // dst's end.
    const MoveCase cases[] = {
        {"after head", true, 0, {0, 10, 11, 1, 2}},
        {"after tail", true, 2, {0, 1, 2, 10, 11}},
        {"before head", false, 0, {10, 11, 0, 1, 2}},
        {"before middle", false, 1, {0, 10, 11, 1, 2}},
        {"after nothing", true, -1, {10, 11, 0, 1, 2}},
        {"before nothing", false, -1, {0, 1, 2, 10, 11}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<INS> d, s;
        BBL dst = MakeBlock({1, 2, 3}, 0x2000, &d);
        BBL src = MakeBlock({4, 5}, 0x3000, &s);
        INS at = c.at < 0 ? INS_INVALID() : d[static_cast<size_t>(c.at)];
        if (c.after) BBL_MoveInsToAfter(src, dst, at);
        else BBL_MoveInsToBefore(src, dst, at);
        std::vector<INS> expected;
        // Codes of 10 and up pick src's instruction k - 10; smaller codes pick dst's instruction
        // k.
        for (int k : c.expected) expected.push_back(k >= 10 ? s[static_cast<size_t>(k - 10)] : d[static_cast<size_t>(k)]);
        EXPECT_EQ(Walk(dst), expected);
        EXPECT_EQ(BBL_NumIns(dst), 5u);
        // dst's 1 + 2 + 3 bytes plus src's 4 + 5 bytes give 15.
        EXPECT_EQ(BBL_ByteSize(dst), 15u);
        EXPECT_FALSE(BBL_ins_head(src).is_valid() || BBL_ins_tail(src).is_valid());
        EXPECT_EQ(BBL_NumIns(src), 0u);
        BBL_Free(src);
        // BBL_DeleteIns frees the instructions but keeps the block allocated and usable, so it is
        // freed separately.
        BBL_DeleteIns(dst);
        EXPECT_EQ(BBL_NumIns(dst), 0u);
        BBL_Free(dst);
    }
}

TEST(InsBlock, MovingAnEmptyBlockChangesNothing) {
    std::vector<INS> d;
    BBL dst = MakeBlock({1, 2}, 0x2000, &d);
    BBL empty = BBL_Alloc();
    // An empty source changes nothing, whether the position is an instruction or none.
    BBL_MoveInsToAfter(empty, dst, d[0]);
    BBL_MoveInsToBefore(empty, dst, INS_INVALID());
    EXPECT_EQ(Walk(dst), d);
    BBL_Free(empty);
    BBL_Free(dst);
}

// With recycling on (DUZ_Init), a routine's worth of instructions freed and allocated again
// reuses the same handles: memory stays flat.
TEST(InsBlock, FreedHandlesAreReused) {
    std::vector<INS> first;
    BBL bbl = MakeBlock({1, 2, 3, 4, 5}, 0, &first);
    // The instructions are released before the block, so both kinds of handle are free again for
    // the second MakeBlock.
    BBL_DeleteIns(bbl);
    BBL_Free(bbl);
    std::vector<INS> second;
    BBL again = MakeBlock({1, 2, 3, 4, 5}, 0, &second);
    // Sorting compares the handles as sets, because they may come back in another order.
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(again, bbl);
    BBL_Free(again);
}

// Records move when the pool grows: a block of many instructions keeps its list, sizes and
// addresses across the growth.
TEST(InsBlock, ListsSurviveGrowth) {
    const std::vector<UINT8> code = Bytes("0f 1f 40 00");
    BBL bbl = BBL_Alloc();
    std::vector<INS> all;
    // 20000 four-byte nops at consecutive addresses, so the last sits at 0x10000 + 79996 = 0x2387C
    // and the block totals 80000 bytes.
    for (int i = 0; i < 20000; ++i) {
        INS ins = DecodeAt(code.data(), 0, 0x10000 + 4 * static_cast<ADDRINT>(i));
        INS_Append(ins, bbl);
        all.push_back(ins);
    }
    EXPECT_EQ(Walk(bbl), all);
    EXPECT_EQ(BBL_ByteSize(bbl), 80000u);
    EXPECT_EQ(INS_address(all.back()), 0x10000u + 4 * 19999);
    // The last record still decodes to its text after the pool has grown and the records have
    // moved.
    EXPECT_EQ(INS_Disassemble(all.back()), "nop dword ptr [rax]");
    BBL_Free(bbl);
}

// Each EXPECT_EXIT runs its statement in a child process, so the fatal calls leave the parent's
// block and instructions as they were.
TEST(InsBlockDeathTest, Misuse) {
    std::vector<INS> a;
    BBL bbl = MakeBlock({1, 2}, 0, &a);
    BBL other = BBL_Alloc();
    EXPECT_EXIT(INS_Free(a[0]), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), "INS_Free.*still in a block");
    EXPECT_EXIT(INS_Append(a[0], other), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), "INS_Append.*already in a block");
    // a[0] is in bbl, not in other, so it cannot mark a position in other.
    EXPECT_EXIT(BBL_MoveInsToAfter(bbl, other, a[0]), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS),
                "not in the destination block");
    // While the block is set to a routine, freeing it is fatal; resetting it to RTN() lets the
    // free go through.
    BBL_SetRtn(bbl, RTN(1));
    EXPECT_EXIT(BBL_Free(bbl), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), "BBL_Free.*still in a routine");
    BBL_SetRtn(bbl, RTN());
    BBL_Free(bbl);
    // Freeing bbl also freed a[0], so freeing it again reports a handle not in use.
    EXPECT_EXIT(INS_Free(a[0]), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), "not in use");
    BBL_Free(other);
}

}  // namespace
