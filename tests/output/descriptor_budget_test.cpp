// The descriptor budget: the limit taken from -f or the platform within
// its bounds, the ring that limit leaves, what writers leave out for the
// descriptors held at the start and for carving, and the room left to
// closes still with the writers.
#include "output/descriptor_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "debug_level_guard.h"

namespace {

struct limit_case {
    int asked_fds;
    rlim_t platform_fds;
    unsigned limit_fds;
    unsigned ring_fds;
};

const limit_case limit_cases[] = {
    {7, 300, 7, 2},                                // the smallest -f: a ring of 2
    {9, 3, 9, 4},                                  // -f overrides the platform, however small that is
    {0, 300, 300, 295},                            // the platform's limit less the reserve
    {0, 3, 7, 2},                                  // a tiny platform limit still gives a ring of 2
    {0, RLIM_INFINITY, 1u << 20, (1u << 20) - 5},  // unlimited stays printable as an int
    {0, (rlim_t(1) << 20) + 1, 1u << 20, (1u << 20) - 5},
    {-1, 300, 300, 295},  // no -f
};

TEST(descriptor_budget, the_limit_is_asked_for_or_the_platforms_within_bounds) {
    for (const limit_case &c : limit_cases) {
        SCOPED_TRACE(std::to_string(c.asked_fds) + " asked, " + std::to_string(c.platform_fds));
        EXPECT_EQ(fd_limit(c.asked_fds, c.platform_fds), c.limit_fds);
        EXPECT_EQ(ring_budget(fd_limit(c.asked_fds, c.platform_fds)), c.ring_fds);
    }
}

TEST(descriptor_budget, a_limit_below_the_smallest_still_leaves_a_ring_of_two) {
    for (unsigned limit_fds : {0u, 1u, 5u, 6u, 7u}) EXPECT_EQ(ring_budget(limit_fds), 2u) << limit_fds;
}

struct held_case {
    const char *what;
    unsigned ring_fds;
    rlim_t limit_fds;
    rlim_t held_fds;
    unsigned carvers;
    unsigned ring_after;
};

// Beside the held ones: the report's and an input's, and 3 for each thread
// that carves.
const held_case held_cases[] = {
    {"room enough", 100, 1024, 10, 1, 100},           {"held ones crowd the ring", 295, 300, 10, 0, 288},
    {"carving crowds it more", 295, 300, 10, 1, 285}, {"each carving thread more still", 295, 300, 10, 9, 261},
    {"room for one file", 10, 13, 10, 0, 1},          {"no room at all: left to the shortage retry", 10, 12, 10, 0, 10},
    {"held beyond the limit", 2, 10, 20, 1, 2},
};

TEST(descriptor_budget, writers_leave_out_what_is_held_at_the_start) {
    for (const held_case &c : held_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ring_beside_held_fds(c.ring_fds, c.limit_fds, c.held_fds, c.carvers), c.ring_after);
    }
}

// Each writer's objects and the reading thread's beside what is held, and
// a ring of 64 files at least.
TEST(descriptor_budget, writers_carve_only_where_the_limit_leaves_room) {
    EXPECT_TRUE(writers_may_carve(1024, 10, 8));
    EXPECT_TRUE(writers_may_carve(10 + 2 + 27 + 64, 10, 8));
    EXPECT_FALSE(writers_may_carve(10 + 2 + 27 + 63, 10, 8));
    EXPECT_FALSE(writers_may_carve(16, 4, 8));  // a limit set low by hand: the reading thread carves alone
}

struct headroom_case {
    unsigned ring_fds;
    rlim_t limit_fds;
    unsigned headroom_fds;
};

// Above the ring: the reserve of 5 and a margin of 16, at most 4096.
const headroom_case headroom_cases[] = {
    {2, 7, 0}, {100, 121, 0}, {100, 122, 1}, {100, 1024, 903}, {100, rlim_t(1) << 20, 4096},
};

TEST(descriptor_budget, closes_left_to_writers_may_hold_what_the_limit_leaves_above_the_ring) {
    for (const headroom_case &c : headroom_cases) {
        SCOPED_TRACE(std::to_string(c.ring_fds) + " in the ring, limit " + std::to_string(c.limit_fds));
        EXPECT_EQ(close_headroom_fds(c.ring_fds, c.limit_fds), c.headroom_fds);
    }
}

// A ring that takes the whole limit (the default: limit less the reserve)
// gives an eighth of itself, at most 4096, to closes left to the writers;
// one with that room above it already, or below 1,024, keeps its size.
TEST(descriptor_budget, a_large_ring_leaves_room_for_the_writers_closes) {
    const struct {
        unsigned ring_fds;
        rlim_t limit_fds;
        unsigned expected_ring_fds;
    } cases[] = {
        {1019, 1024, 1019},                    // too small to share
        {1024, 1029, 1029 - 21 - 128},         // 128 for closes; the reserve and margin (21) stay
        {19995, 20000, 20000 - 21 - 2499},     // the default ring under a limit of 20,000
        {19995, 22520, 19995},                 // the room is there already: 22520 - 19995 - 21 = 2504
        {100000, 100005, 100005 - 21 - 4096},  // at most 4096
        {4000, 1u << 20, 4000},                // far below the limit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ring_fds) + " in the ring, limit " + std::to_string(c.limit_fds));
        unsigned ring = ring_leaving_close_room(c.ring_fds, c.limit_fds);
        EXPECT_EQ(ring, c.expected_ring_fds);
        EXPECT_GE(close_headroom_fds(ring, c.limit_fds), std::min(c.ring_fds / 8, 4096u) * (c.ring_fds >= 1024));
    }
}

TEST(descriptor_budget, the_open_descriptors_are_counted) {
    rlim_t before = 0, after = 0;
    ASSERT_TRUE(count_open_fds(&before));
    int extra = dup(STDERR_FILENO);
    ASSERT_GE(extra, 0);
    ASSERT_TRUE(count_open_fds(&after));
    close(extra);
    EXPECT_EQ(after, before + 1);
}

// In a child: the soft limit is changed for good.
int limits_of_this_process() {
    debug_level_guard level(10);
    struct rlimit limit = {100, 300};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    if (run_fd_limit(9) != 9) return 3;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != 100) return 4;  // a limit asked for leaves the platform's alone
    if (run_fd_limit(0) != 300) return 5;
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == 300 ? 0 : 6;  // the soft limit was raised to the hard one
}

TEST(descriptor_budget_death, the_platforms_limit_is_raised_only_when_none_is_asked_for) {
    EXPECT_EXIT(_exit(limits_of_this_process()), ::testing::ExitedWithCode(0),
                "using only 9 FDs\n.*found max FDs to be 300 using getrlimit\n");
}

}  // namespace
