// Which characters the reports hold as they are: the UTF-8 forms of RFC
// 3629 that XML 1.0 allows, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "report/readable_text.h"

namespace {

size_t length_of(const std::string &bytes) {
    return readable_character_length(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

TEST(readable_character_length, forms_and_their_edges) {
    const struct {
        const char *what;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"letter", "a", 1},
        {"tab", "\t", 1},
        {"line feed", "\n", 1},
        {"carriage return", "\r", 0},
        {"NUL", std::string(1, '\0'), 0},
        {"unit separator", "\x1f", 0},
        {"DEL", "\x7f", 1},
        {"U+0080", "\xc2\x80", 2},
        {"overlong slash", "\xc0\xaf", 0},
        {"overlong three bytes", "\xe0\x80\xaf", 0},
        {"U+20AC", "\xe2\x82\xac", 3},
        {"surrogate U+D800", "\xed\xa0\x80", 0},
        {"U+FFFD", "\xef\xbf\xbd", 3},
        {"U+FFFE", "\xef\xbf\xbe", 0},
        {"U+FFFF", "\xef\xbf\xbf", 0},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"lead byte F5", "\xf5\x80\x80\x80", 0},
        {"continuation alone", "\x80", 0},
        {"cut short", "\xe2\x82", 0},
        {"bad continuation", "\xe2\x28\xac", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.length, length_of(c.bytes)) << c.what;
}

}  // namespace
