#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "duz/record_store.h"

namespace {
struct Rec {
    int flags;
    long payload;
};
ARRAYBASE testBase("test pool", 4, true);
ARRAYSTRIPE<Rec> testStripe(&testBase, "test stripe", "core");
}  // namespace

TEST(RecordStore, HandsOutFromOneDoublesAndRecyclesMostRecentFirst) {
    testBase.SetRecycle(true);
    int32_t a = testBase.New(), b = testBase.New(), c = testBase.New();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    testStripe[b].payload = 42;
    Rec* before = testStripe.Addr(1);
    int32_t d = testBase.New();  // the capacity of 4 holds indices 1..3: this one doubles it
    EXPECT_EQ(d, 4);
    EXPECT_EQ(testBase.Capacity(), 8u);
    EXPECT_NE(before, testStripe.Addr(1)) << "storage must move on growth";
    EXPECT_EQ(testStripe[b].payload, 42);
    testBase.Free(a);
    testBase.Free(c);
    EXPECT_EQ(testBase.New(), c);
    EXPECT_EQ(testBase.New(), a);
    EXPECT_EQ(testBase.New(), 5);
    testBase.SetRecycle(false);
    testBase.Free(b);
    EXPECT_EQ(testBase.New(), 6);
}

TEST(RecordStoreDeathTest, FreeingAnIndexNotInUseIsFatal) {
    EXPECT_EXIT(testBase.Free(1000), testing::ExitedWithCode(2), "not in use");
}

namespace {
// A pool that waits for DUZ_Init, as the image model's do.
ARRAYBASE waitingBase("test waiting pool", 8);
ARRAYSTRIPE<Rec> waitingStripe(&waitingBase, "test waiting stripe", "core");
}  // namespace

TEST(RecordStore, DuzInitActivatesWaitingPoolsOnly) {
    // The test main has run DUZ_Init with the default options: recycling on.
    EXPECT_TRUE(waitingBase.Active());
    EXPECT_EQ(waitingBase.Capacity(), 8u);
    EXPECT_TRUE(waitingBase.Recycle());
    int32_t a = waitingBase.New();
    waitingStripe[a].payload = 7;
    waitingBase.Memset(a, 0);
    EXPECT_EQ(waitingStripe[a].payload, 0);
    waitingBase.Free(a);
    EXPECT_EQ(waitingBase.New(), a);
}

TEST(RecordStoreDeathTest, MemsetOfAnIndexNeverHandedOutIsFatal) {
    EXPECT_EXIT(waitingBase.Memset(100, 0), testing::ExitedWithCode(2), "never handed out");
}

namespace {
// Records of a mebibyte: a capacity of 2^30 asks for 2^50 bytes, which no machine gives.
struct Huge {
    char bytes[1 << 20];
};
ARRAYBASE hugeBase("test huge pool", 2, true);
ARRAYSTRIPE<Huge> hugeStripe(&hugeBase, "test huge stripe", "core");
}  // namespace

TEST(RecordStoreDeathTest, MemoryThatCannotBeHadIsFatal) {
    EXPECT_EXIT(hugeBase.Activate(1u << 30), testing::ExitedWithCode(2),
                "Resize: record store test huge pool cannot hold 1073741824 records: out of memory\n");
}

namespace {
// Records of one page each, so that touched records show as resident pages of the column.
struct Page {
    char bytes[4096];
};
// 16 MiB reserved at declaration.
ARRAYBASE reservedBase("test reserved pool", 4096, true);
ARRAYSTRIPE<Page> reservedStripe(&reservedBase, "test reserved stripe", "core");
ARRAYBASE growingBase("test growing pool", 64, true);
ARRAYSTRIPE<Page> growingStripe(&growingBase, "test growing stripe", "core");

size_t ResidentPages(ARRAYSTRIPE<Page>& stripe) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((stripe.ReservedBytes() + page - 1) / page);
    EXPECT_EQ(mincore(stripe.Addr(0), stripe.ReservedBytes(), resident.data()), 0);
    size_t n = 0;
    for (unsigned char r : resident) n += r & 1;
    return n;
}
}  // namespace

TEST(RecordStore, ReservesItsCapacityAndTouchesOnlyRecordsHandedOut) {
    EXPECT_EQ(reservedStripe.ReservedBytes(), 4096u * sizeof(Page));
    EXPECT_LE(ResidentPages(reservedStripe), 1u);
    for (int i = 0; i < 3; ++i) {
        const int32_t index = reservedBase.New();
        reservedBase.Memset(index, 0);
        reservedStripe[index].bytes[100] = 'x';
    }
    EXPECT_LE(ResidentPages(reservedStripe), 4u);
    // A record never handed out reads as zero.
    EXPECT_EQ(reservedStripe[4000].bytes[100], 0);

    // Growth copies the records handed out; the new half stays untouched.
    for (int i = 1; i < 64; ++i) growingStripe[growingBase.New()].bytes[0] = static_cast<char>(i);
    EXPECT_EQ(growingBase.Capacity(), 64u);
    growingStripe[growingBase.New()].bytes[0] = 64;
    EXPECT_EQ(growingBase.Capacity(), 128u);
    EXPECT_LE(ResidentPages(growingStripe), 66u);
    for (int i = 1; i <= 64; ++i) ASSERT_EQ(growingStripe[i].bytes[0], static_cast<char>(i));
    EXPECT_EQ(growingStripe[100].bytes[0], 0);
}
