#include <gtest/gtest.h>

#include <cstring>

#include "support/driver.h"

using namespace testing_support;

TEST(Polling, ARoundReadsTheTenBlocksInOrder) {
    DriverFixture f;
    auto results = f.round(DriverFixture::default_registers());
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(f.dev.roundsDone, 1);
    EXPECT_EQ(f.dev.data_.temperature, 253);
    EXPECT_EQ(f.dev.data_.version_low, 2);
}
