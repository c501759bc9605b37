// Record pools behind the handles: first handles, capacity doubling, reuse of freed records.
#include <cstdio>
#include <functional>
#include <string>

#include "duz/util.h"
#include "records_test_util.h"
#include "support/run_process.h"
#if DUZ_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {
void FreshPoolChecks() {
    EXPECT_EQ(SEC_Alloc().index(), 1);
    RTN rtn = RTN_Alloc();
    EXPECT_EQ(rtn.index(), 1);
    RTN_Free(rtn);
    EXPECT_EQ(SYM_Alloc().index(), 1);
    for (INT32 i = 1; i <= 1023; ++i) {
        IMG img = IMG_Alloc();
        ASSERT_EQ(img.index(), i);
        IMG_entry(img) = 0x1000 + i;
    }
    EXPECT_EQ(ImgArrayBase.Capacity(), 1024u);  // 1023 records fit a capacity of 1024
    IMG last = IMG_Alloc();
    EXPECT_EQ(last.index(), 1024);
    EXPECT_EQ(ImgArrayBase.Capacity(), 2048u);
    for (INT32 i = 1; i <= 1023; ++i) ASSERT_EQ(IMG_entry(IMG(i)), ADDRINT(0x1000 + i));
    EXPECT_TRUE(IMG_allocated(IMG(1)));
}
}  // namespace

TEST(PoolsDeathTest, FreshPoolsStartAtOneAndTheImagePoolDoublesAt1024) { IN_FRESH_PROCESS(FreshPoolChecks); }

TEST(Pools, FreedRecordIsReusedWithOnlyTheDefaults) {
    IMG img = IMG_Alloc();
    IMG_InitOriginalImg(img, "old", nullptr, 10);
    IMG_entry(img) = 5;
    IMG_main_executable_Set(img, true);
    IMG_Free(img);
    IMG again = IMG_Alloc();
    EXPECT_EQ(again, img);
    EXPECT_EQ(IMG_name(again), nullptr);
    EXPECT_EQ(IMG_entry(again), 0u);
    EXPECT_FALSE(IMG_main_executable(again));
    EXPECT_EQ(IMG_init(again), ~ADDRINT(0));

    SEC sec = SEC_Alloc();
    SEC_InitOriginalSec(sec, ".text", 3, 0x1000, 0x40, 0x100, nullptr, 16, true, true, nullptr);
    SEC_Free(sec);
    SEC sec2 = SEC_Alloc();
    EXPECT_EQ(sec2, sec);
    EXPECT_EQ(SEC_size_i(sec2), 0xffffffffu);
    EXPECT_EQ(SEC_name(sec2), nullptr);
    EXPECT_FALSE(SEC_mapped(sec2));

    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_RTN, true, SYM_IFUNC_TYPE_NONE, "f", 1, 0x10, 4, nullptr, true, true, 7);
    SYM_Free(sym);
    SYM sym2 = SYM_Alloc();
    EXPECT_EQ(sym2, sym);
    EXPECT_EQ(SYM_state(sym2), SYM_STATE_INVALID);
    EXPECT_EQ(SYM_nameptr(sym2), nullptr);
    EXPECT_EQ(SYM_value_i(sym2), 0u);
    EXPECT_FALSE(SYM_dynamic(sym2));
}

TEST(Pools, RecordsKeptByHandleSurviveGrowth) {
    // Sections: far more than the pool's initial capacity; contents reached by handle stay.
    IMG img = IMG_Alloc();
    std::vector<SEC> secs;
    const UINT32 n = SecArrayBase.Capacity() + 10;
    for (UINT32 i = 0; i < n; ++i) secs.push_back(MakeSection(img, "s" + std::to_string(i), 0x1000 + i, 1));
    EXPECT_GT(SecArrayBase.Capacity(), n);
    EXPECT_EQ(IMG_NumSec(img), n);
    for (UINT32 i = 0; i < n; i += 997) EXPECT_EQ(*SEC_name(secs[i]), "s" + std::to_string(i));
    EXPECT_EQ(IMG_FindSecByIaddr(img, 0x1000 + n - 1), secs.back());
}

// In a build under AddressSanitizer the leak checker finds what records point to, before and
// after their pool grows, so that only what no record holds any more is reported as a leak.
TEST(Pools, WhatRecordsHoldIsNotALeak) {
#if DUZ_ADDRESS_SANITIZER
    IMG img = IMG_Alloc();
    const SEC first = MakeSection(img, std::string(40, 'a'), 0x1000, 1);
    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_RTN, true, SYM_IFUNC_TYPE_NONE, std::string(40, 'f'), 1, 0x10, 4, nullptr, true, true, 7);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    const UINT32 capacity = SecArrayBase.Capacity();
    while (SecArrayBase.Capacity() == capacity) MakeSection(img, std::string(40, 'b'), 0x2000, 1);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    EXPECT_EQ(*SEC_name(first), std::string(40, 'a'));
#else
    GTEST_SKIP() << "a build without AddressSanitizer has no leak checker";
#endif
}

// The kit's options decide at start-up which pools hand freed records out again: every pool by
// recycle, the routine pool only when recycle_rtn is on as well.
TEST(Pools, RecyclingFollowsTheKitsOptions) {
    const struct {
        const char* args;
        const char* reuse;
    } cases[] = {
        {"", "rtn 1 sec 1\n"},
        {"-recycle_rtn 0", "rtn 0 sec 1\n"},
        {"-recycle 0", "rtn 0 sec 0\n"},
        {"-recycle 0 -recycle_rtn 1", "rtn 0 sec 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ProcessResult probe = RunProcess({.argv = Command(POOL_RECYCLE_PROBE, c.args)});
        EXPECT_EQ(probe.exitCode, 0) << probe.err;
        EXPECT_EQ(probe.out, c.reuse);
    }
}

// A handle that the pool never handed out (beyond its end, negative, or not yet reached) is
// misuse like a double free: the kit's fatal message, not a read outside the pool. The store
// itself refuses an index freed twice, which would hand one slot to two records.
TEST(PoolsDeathTest, FreeOfAHandleThePoolNeverGaveIsFatal) {
    const struct {
        const char* what;
        std::function<void()> call;
        std::string pattern;
    } cases[] = {
        {"image past the end", [] { IMG_Free(IMG(1 << 30)); }, FatalIn("IMG_Free", "assertion failed: IMG_allocated(img)\n")},
        {"image negative", [] { IMG_Free(IMG(-5)); }, FatalIn("IMG_Free", "assertion failed: IMG_allocated(img)\n")},
        {"section past the end", [] { SEC_Free(SEC(1 << 30)); }, FatalIn("SEC_Free", "assertion failed: SEC_allocated(sec)\n")},
        {"section not yet handed out", [] { SEC_Free(SEC(SecArrayBase.Capacity() - 1)); },
         FatalIn("SEC_Free", "assertion failed: SEC_allocated(sec)\n")},
        {"routine past the end", [] { RTN_Free(RTN(1 << 30)); }, FatalIn("RTN_Free", "assertion failed: RTN_allocated(rtn)\n")},
        {"routine negative", [] { RTN_Free(RTN(-1)); }, FatalIn("RTN_Free", "assertion failed: RTN_allocated(rtn)\n")},
        {"symbol past the end", [] { SYM_Free(SYM(1 << 30)); }, FatalIn("SYM_Free", "assertion failed: SYM_allocated(sym)\n")},
        {"store index freed twice",
         [] {
             const INT32 index = SymArrayBase.New();
             SymArrayBase.Free(index);
             SymArrayBase.Free(index);
         },
         "record store sym pool: freeing index [0-9]+ that is not in use\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(2), c.pattern);
    }
}
