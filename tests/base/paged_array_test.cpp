// The paged array: values by number with blocks made only where reached,
// visited lowest first, and numbers past the end kept inside.
#include "base/paged_array.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

struct tally {
    uint64_t bytes = 7, flows = 0;  // a member initialiser, as a value's start
};

TEST(paged_array, values_live_in_the_blocks_reached) {
    paged_array<tally, 65536> ports;
    EXPECT_EQ(nullptr, ports.find(80));
    size_t visited = 0;
    ports.each([&](size_t, const tally &) { visited++; });
    EXPECT_EQ(0u, visited);

    ports.at(80).flows++;
    ports.at(443).flows += 2;
    ports.at(65535).flows += 3;
    ports.at(0).flows += 4;
    ASSERT_NE(nullptr, ports.find(81));  // in a block made for 80
    EXPECT_EQ(0u, ports.find(81)->flows);
    EXPECT_EQ(7u, ports.find(81)->bytes);
    EXPECT_EQ(nullptr, ports.find(1000));

    std::vector<std::pair<size_t, uint64_t>> counted;
    visited = 0;
    ports.each([&](size_t port, const tally &t) {
        visited++;
        if (t.flows) counted.emplace_back(port, t.flows);
    });
    EXPECT_EQ(3u * 256, visited);  // blocks 0 (ports 0 and 80), 1 (443) and 255
    const std::vector<std::pair<size_t, uint64_t>> expected = {{0, 4}, {80, 1}, {443, 2}, {65535, 3}};
    EXPECT_EQ(expected, counted);
}

TEST(paged_array, a_number_past_the_end_stays_inside) {
    paged_array<int, 512, 64> values;
    values.at(512 + 3) = 9;
    EXPECT_EQ(9, values.at(3));
    EXPECT_EQ(nullptr, values.find(size_t(-1)));  // 511, in a block not made
    values.at(size_t(-1)) = 5;
    EXPECT_EQ(5, values.at(511));
}

}  // namespace
