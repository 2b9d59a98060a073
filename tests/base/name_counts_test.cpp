// Counts by name: a name is one count whatever copy of its text is given,
// and the names stay in the order first counted.
#include "base/name_counts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(name_counts, copies_of_a_name_count_together_in_first_seen_order) {
    name_counts counts;
    const std::string body_copy = "body";  // the same text at another address
    for (const char *name : {"header", "body", body_copy.c_str(), "header", "decoded", body_copy.c_str()})
        counts.count(name);
    ASSERT_EQ(3u, counts.entries().size());
    EXPECT_STREQ("header", counts.entries()[0].name);
    EXPECT_EQ(2u, counts.entries()[0].count);
    EXPECT_STREQ("body", counts.entries()[1].name);
    EXPECT_EQ(3u, counts.entries()[1].count);
    EXPECT_STREQ("decoded", counts.entries()[2].name);
    EXPECT_EQ(3u, counts.of(body_copy.c_str()));
    EXPECT_EQ(1u, counts.of("decoded"));
    EXPECT_EQ(0u, counts.of("split"));
    EXPECT_EQ(0u, name_counts().of("body"));
}

}  // namespace
