#include "mail/imap_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

byte_view view_of(const std::string &text) { return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()}; }

std::string literal_of(const std::string &flow, const imap_message &message) {
    return flow.substr(size_t(message.literal.offset), size_t(message.literal.len));
}

}  // namespace

// A literal is read by its count wherever it stands; only a whole
// message's item makes it a message.
TEST(imap_session, whole_message_literals_are_messages_and_others_are_passed) {
    const std::string server = "* OK ready\r\n"
                               "a1 OK LOGIN completed\r\n"
                               "* 1 FETCH (BODY[HEADER] {13}\r\nSubject: h\r\n\r)\r\n"
                               "* 1 FETCH (FLAGS (\\Seen) BODY[] {22}\r\n* 9 FETCH BODY[] {3}\r\n)\r\n"
                               "* 2 FETCH (RFC822 {4+}\r\nab\r\n UID 7)\r\n"
                               "* 3 FETCH (BODY[]<0> {2}\r\nxy)\r\n"
                               "* 4 FETCH (BINARY[] ~{1}\r\n\x01)\r\n"
                               "* 5 FETCH (BODY[1] {1}\r\nq)\r\n"
                               "* 6 FETCH (BODY[] {100}\r\ncut";
    const std::string client = "a1 LOGIN \"gi\\\"na\" secret\r\na2 SELECT INBOX\r\n";
    const imap_session session = walk_imap(view_of(client), view_of(server));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"BODY[]", "* 9 FETCH BODY[] {3}\r\n"}, {"RFC822", "ab\r\n"}, {"BODY[]<0>", "xy"},
        {"BINARY[]", "\x01"},   {"BODY[]", "cut"}};
    ASSERT_EQ(session.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(session.messages[i].item, expected[i].first) << i;
        EXPECT_EQ(literal_of(server, session.messages[i]), expected[i].second) << i;
    }
    EXPECT_EQ(session.messages[0].response_offset, server.find("* 1 FETCH (FLAGS"));
    EXPECT_EQ(session.messages.back().end, smtp_message_end::unterminated);
    EXPECT_EQ(session.user, "gi\"na");
}

TEST(imap_session, the_user_and_starttls_come_from_the_client) {
    const struct {
        std::string client, user;
        bool starttls;
    } cases[] = {
        {"a LOGIN gina secret\r\n", "gina", false},
        {"A001 login \"g h\" \"s\"\r\n", "g h", false},
        {"a CAPABILITY\r\nb STARTTLS\r\n\x16\x03\x01", "", true},
        {"a LOGIN {4}\r\ngina {6}\r\nsecret\r\n", "{4}", false},  // a literal name is not read
    };
    for (const auto &c : cases) {
        const imap_session session = walk_imap(view_of(c.client), view_of("* OK\r\n"));
        EXPECT_EQ(session.user, c.user) << c.client;
        EXPECT_EQ(session.starttls, c.starttls) << c.client;
    }
    EXPECT_TRUE(starts_imap_server(view_of("* OK [CAPABILITY IMAP4rev1] ready\r\n")));
    EXPECT_TRUE(starts_imap_client(view_of("a001 CAPABILITY\r\n")));
    EXPECT_FALSE(starts_imap_client(view_of("GET / HTTP/1.1\r\n")));
    EXPECT_FALSE(starts_imap_server(view_of("+OK POP3 ready\r\n")));
}
