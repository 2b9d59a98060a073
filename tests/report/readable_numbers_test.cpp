// Numbers as the page prints them: grouped by thousands, sizes in binary
// units cut (never rounded up into the next unit).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report/readable_numbers.h"

namespace {

TEST(thousands_text, groups_of_three_from_the_right) {
    const struct {
        uint64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {80850000, "80,850,000"},
        {123456789012, "123,456,789,012"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, thousands_text(c.value)) << c.value;
}

TEST(byte_size_text, binary_units_cut_to_a_tenth) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1023.9 KiB"},  // cut, not rounded into "1024.0 KiB"
        {1048576, "1.0 MiB"},
        {80850000, "77.1 MiB"},
        {uint64_t(5) << 40, "5.0 TiB"},
        {UINT64_MAX, "15.9 EiB"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, byte_size_text(c.bytes)) << c.bytes;
}

TEST(bytes_with_size_text, the_exact_count_first) {
    EXPECT_EQ("1 byte", bytes_with_size_text(1));
    EXPECT_EQ("1,023 bytes", bytes_with_size_text(1023));
    EXPECT_EQ("80,850,000 bytes (77.1 MiB)", bytes_with_size_text(80850000));
}

}  // namespace
