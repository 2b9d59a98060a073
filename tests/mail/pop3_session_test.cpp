#include "mail/pop3_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

byte_view view_of(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

std::string bytes_of(const std::string &flow, const pop3_message &message) {
    std::string out;
    for (const byte_span &range : message.ranges) out += flow.substr(size_t(range.offset), size_t(range.len));
    return out;
}

}  // namespace

// Each command takes the server's next answer: a multi-line one is a
// message only when it answers RETR.
TEST(pop3_session, only_a_retr_answer_is_a_message) {
    const std::string client = "CAPA\r\nUSER gina\r\nPASS secret\r\nLIST\r\nLIST 1\r\nUIDL\r\nTOP 1 0\r\n"
                               "RETR 1\r\nRETR 9\r\nRETR 2\r\nQUIT\r\n";
    const std::string server = "+OK ready\r\n"
                               "+OK\r\nUSER\r\nTOP\r\n.\r\n"             // CAPA
                               "+OK\r\n+OK Logged in.\r\n"               // USER, PASS
                               "+OK 2 messages\r\n1 10\r\n2 5\r\n.\r\n"  // LIST
                               "+OK 1 10\r\n"                            // LIST 1: one line
                               "+OK\r\n1 a\r\n2 b\r\n.\r\n"              // UIDL
                               "+OK\r\nSubject: top\r\n\r\n.\r\n"        // TOP
                               "+OK 10 octets\r\nSubject: one\r\n\r\n..dot\r\n.\r\n"
                               "-ERR no such message\r\n"
                               "+OK\r\nSubject: two\r\n.\r\n"
                               "+OK bye\r\n";
    const pop3_session session = walk_pop3(view_of(client), view_of(server));
    ASSERT_EQ(session.messages.size(), 2u);
    EXPECT_EQ(bytes_of(server, session.messages[0]), "Subject: one\r\n\r\n.dot\r\n");
    EXPECT_EQ(session.messages[0].command, "RETR 1");
    EXPECT_EQ(session.messages[0].response_offset, server.find("+OK 10 octets"));
    EXPECT_EQ(bytes_of(server, session.messages[1]), "Subject: two\r\n");
    EXPECT_EQ(session.user, "gina");
    EXPECT_FALSE(session.unanswered);
}

TEST(pop3_session, cut_answers_sasl_and_stls_are_followed) {
    const struct {
        const char *what;
        std::string client, server;
        std::vector<std::string> messages;
        smtp_message_end last_end;
        std::string user;
        bool stls;
    } cases[] = {
        {"cut inside a message",
         "RETR 1\r\n",
         "+OK\r\n+OK\r\nSubject: x\r\n",
         {"Subject: x\r\n"},
         smtp_message_end::unterminated,
         "",
         false},
        {"sasl challenge and answer",
         "AUTH PLAIN\r\nAGdpbmEAcw==\r\nRETR 1\r\n",
         "+OK\r\n+ \r\n+OK in\r\n+OK\r\nm\r\n.\r\n",
         {"m\r\n"},
         smtp_message_end::complete,
         "",
         false},
        {"apop",
         "APOP gina c4c9334bac560ecc979e58001b3e22fb\r\nRETR 1\r\n",
         "+OK <1@x>\r\n+OK\r\n+OK\r\nm\r\n.\r\n",
         {"m\r\n"},
         smtp_message_end::complete,
         "gina",
         false},
        {"stls ends the walk",
         "STLS\r\n\x16\x03\x01RETR 1\r\n",
         "+OK\r\n+OK begin\r\n\x16\x03\x03",
         {},
         smtp_message_end::complete,
         "",
         true},
        {"refused stls goes on",
         "STLS\r\nRETR 1\r\n",
         "+OK\r\n-ERR no\r\n+OK\r\nm\r\n.\r\n",
         {"m\r\n"},
         smtp_message_end::complete,
         "",
         false},
        {"no greeting, no session", "RETR 1\r\n", "* OK IMAP\r\n", {}, smtp_message_end::complete, "", false},
    };
    for (const auto &c : cases) {
        const pop3_session session = walk_pop3(view_of(c.client), view_of(c.server));
        ASSERT_EQ(session.messages.size(), c.messages.size()) << c.what;
        for (size_t i = 0; i < c.messages.size(); i++)
            EXPECT_EQ(bytes_of(c.server, session.messages[i]), c.messages[i]) << c.what;
        if (!c.messages.empty()) {
            EXPECT_EQ(session.messages.back().end, c.last_end) << c.what;
        }
        EXPECT_EQ(session.user, c.user) << c.what;
        EXPECT_EQ(session.stls, c.stls) << c.what;
    }
}

namespace {

// "USER" and "APOP" with nothing after them name no one, and the walk goes
// on (the fuzzer's find: the name was taken past the line's end).
TEST(pop3_session, a_login_command_without_a_name_names_no_one) {
    for (const char *command : {"USER\r\n", "APOP\r\n", "USER \r\n", "APOP x\r\n"}) {
        const std::string client = std::string(command) + "RETR 1\r\n";
        const std::string server = "+OK ready\r\n+OK\r\n+OK 3 octets\r\nabc\r\n.\r\n";
        const pop3_session session = walk_pop3(view_of(client), view_of(server));
        EXPECT_EQ(session.messages.size(), 1u) << command;
    }
}

}  // namespace
