#include "mail/mail_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {
byte_view view_of(const std::string &text) { return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()}; }
}  // namespace

TEST(mail_lines, lines_commands_and_texts) {
    const std::string flow = "EHLO a\r\nrcpt to:<b>\nlast";
    const byte_view first = mail_line_at(view_of(flow), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.data), first.len), "EHLO a\r\n");
    const byte_view second = mail_line_at(view_of(flow), 8);
    EXPECT_EQ(mail_line_text(second, 100), "rcpt to:<b>");
    EXPECT_EQ(mail_line_text(mail_line_at(view_of(flow), 20), 100), "last");  // no line end: the rest
    EXPECT_EQ(mail_line_text(first, 3), "EHL");
    const struct {
        std::string line;
        const char *word;
        bool starts;
    } cases[] = {
        {"EHLO a", "EHLO", true}, {"ehlo\r\n", "EHLO", true}, {"RCPT", "RCPT", true}, {"DATAX\r\n", "DATA", false},
        {"DAT", "DATA", false},   {"", "QUIT", false},        {"quit\n", "QUIT", true},
    };
    for (const auto &c : cases) EXPECT_EQ(starts_with_command(view_of(c.line), c.word), c.starts) << c.line;
}
