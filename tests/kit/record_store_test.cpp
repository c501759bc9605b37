#include <gtest/gtest.h>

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
