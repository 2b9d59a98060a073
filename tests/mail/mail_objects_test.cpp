#include "mail/mail_objects.h"

#include <gtest/gtest.h>

#include <vector>

TEST(mail_objects, a_span_of_the_message_maps_to_the_flow_ranges_that_hold_it) {
    // A message of three ranges: 10 bytes at 100, 5 at 200, 20 at 300.
    const std::vector<byte_span> ranges{{100, 10}, {200, 5}, {300, 20}};
    const struct {
        byte_span span;
        std::vector<byte_span> within;
    } cases[] = {
        {{0, 10}, {{100, 10}}},
        {{3, 4}, {{103, 4}}},
        {{8, 10}, {{108, 2}, {200, 5}, {300, 3}}},
        {{15, 20}, {{300, 20}}},
        {{30, 10}, {{315, 5}}},  // past the message: what there is
        {{40, 5}, {}},
        {{5, 0}, {}},
    };
    for (const auto &c : cases) {
        const std::vector<byte_span> got = ranges_within(ranges, c.span);
        ASSERT_EQ(got.size(), c.within.size()) << c.span.offset;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].offset, c.within[i].offset) << c.span.offset;
            EXPECT_EQ(got[i].len, c.within[i].len) << c.span.offset;
        }
    }
}
