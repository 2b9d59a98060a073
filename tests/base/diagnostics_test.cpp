// The one channel of messages: the prefix on every line a message holds,
// whatever its length, and a message that is one write. The prefix is the
// program name alone here: the tests do not start the diagnostics.
#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string said(void (*say)(const char *fmt, ...), const char *fmt, const char *text) {
    testing::internal::CaptureStderr();
    say(fmt, text);
    return testing::internal::GetCapturedStderr();
}

TEST(diagnostics, every_line_of_a_message_carries_the_prefix) {
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"one line", "brisand: one line\n"},
        {"", "brisand: \n"},
        {"out/a\nb: Is a directory", "brisand: out/a\nbrisand: b: Is a directory\n"},
        {"ends in a break\n", "brisand: ends in a break\nbrisand: \n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.shown, said(debug_real, "%s", c.text)) << c.text;
        EXPECT_EQ(c.shown, said(report_failure, "%s", c.text)) << c.text;
    }
}

TEST(diagnostics, a_message_longer_than_the_buffer_is_whole) {
    for (size_t len : {1022u, 1023u, 1024u, 1025u, 70000u}) {
        const std::string path(len, 'p');
        EXPECT_EQ("brisand: " + path + ": No space left on device\n",
                  said(report_failure, "%s: No space left on device", path.c_str()))
            << len;
        const std::string two_lines = path + "\n" + path;
        EXPECT_EQ("brisand: " + path + "\nbrisand: " + path + "\n", said(debug_real, "%s", two_lines.c_str())) << len;
    }
}

}  // namespace
