#include "mime/mime_header.h"

#include <gtest/gtest.h>

#include <string>

TEST(mime_header, a_field_is_found_by_any_case_and_its_folded_lines_joined) {
    const std::string block =
        "Received: from a\r\n  by b\r\nsubject: first\r\n\tsecond line\r\nX-Subject: no\r\nSubject: later\r\n\r\n";
    bool found = false;
    EXPECT_EQ(mime_header_field(block, "Subject", &found), "first second line");
    EXPECT_TRUE(found);
    EXPECT_EQ(mime_header_field(block, "received"), "from a by b");
    // A folded line is never a field of its own, nor is a longer name.
    EXPECT_EQ(mime_header_field("From: a\r\n Subject: b\r\n", "Subject", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(mime_header_field("X-To: a\nTo: b\n", "To"), "b");  // bare LF line ends
}

TEST(mime_header, a_hostile_field_is_capped) {
    std::string block = "Subject: " + std::string(10000, 'a') + "\r\n";
    for (int i = 0; i < 1000; i++) block += " " + std::string(100, 'b') + "\r\n";
    EXPECT_EQ(mime_header_field(block, "Subject").size(), mime_max_field_bytes);
}

TEST(mime_header, the_block_ends_at_its_blank_line_or_the_bound) {
    bool ended = false;
    EXPECT_EQ(mime_header_block("A: 1\r\nB: 2\r\n\r\nbody\r\n", 1000, &ended), "A: 1\r\nB: 2\r\n\r\n");
    EXPECT_TRUE(ended);
    EXPECT_EQ(mime_header_block("A: 1\nB: 2\n", 1000, &ended), "A: 1\nB: 2\n");
    EXPECT_FALSE(ended);
    EXPECT_EQ(mime_header_block("A: 1\r\nB: 2\r\n", 4, &ended), "A: 1");
    EXPECT_FALSE(ended);
}

TEST(mime_header, encoded_words_are_decoded_to_their_bytes) {
    const struct {
        std::string value, decoded;
    } cases[] = {
        {"=?UTF-8?B?UmFwcG9ydCDDqXTDqQ==?=", "Rapport \xc3\xa9t\xc3\xa9"},
        {"=?iso-8859-1?q?caf=E9_cr=E8me?=", "caf\xe9 cr\xe8me"},
        {"Re: =?utf-8?Q?a?= =?utf-8?Q?b?= c", "Re: ab c"},  // the space between two words goes
        {"=?utf-8?B?YQ==?=  plain", "a  plain"},            // the space before plain text stays
        {"=?utf-8?X?abc?= =?utf-8?B?!!?=", "=?utf-8?X?abc?= =?utf-8?B?!!?="},  // not decodable: as sent
        {"=?utf-8?Q?not closed", "=?utf-8?Q?not closed"},
        {"=?utf-8?Q?has space?=", "=?utf-8?Q?has space?="},
        {"<script>=?utf-8?Q?=3C=2Fscript=3E?=", "<script></script>"},  // the reports escape, not this
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(decode_encoded_words(c.value), c.decoded) << c.value;
}
