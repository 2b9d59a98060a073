// Resource use: CPU time that grows with work, and a wall clock that never
// runs backwards from its start.
#include <gtest/gtest.h>

#include "base/resource_use.h"

namespace {

TEST(read_resource_use, counts_from_the_moment_given) {
    struct timeval start;
    gettimeofday(&start, nullptr);
    volatile unsigned long spin = 0;
    for (unsigned long i = 0; i < 20000000; i++) spin = spin + i;
    resource_use use;
    ASSERT_TRUE(read_resource_use(start, &use));
    EXPECT_GT(use.user_cpu.tv_sec * 1000000 + use.user_cpu.tv_usec, 0);
    EXPECT_GT(use.max_resident_kib, 0);
    EXPECT_GE(use.wall_clock.tv_sec, 0);
    // A start in the future, as after the clock was set back: 0, not below.
    struct timeval later = start;
    later.tv_sec += 3600;
    ASSERT_TRUE(read_resource_use(later, &use));
    EXPECT_EQ(0, use.wall_clock.tv_sec);
    EXPECT_EQ(0, use.wall_clock.tv_usec);
}

}  // namespace
