#include "mail/smtp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

byte_view view_of(const std::string &text) { return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()}; }

// A message's bytes as its ranges of the flow lay them end to end.
std::string bytes_of(const std::string &flow, const smtp_message &message) {
    std::string out;
    for (const byte_span &range : message.ranges) out += flow.substr(size_t(range.offset), size_t(range.len));
    return out;
}

const std::string greeting = "EHLO client.test\r\nMAIL FROM:<a@x.org>\r\nRCPT TO:<b@y.org>\r\nRCPT TO: <c@z.org>\r\n";

}  // namespace

TEST(smtp_session, messages_are_framed_as_their_commands_say) {
    const struct {
        const char *what;
        std::string session;
        std::vector<std::string> messages;
        smtp_message_end last_end;
    } cases[] = {
        {"data", "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n", {"Subject: s\r\n\r\nbody\r\n"},
         smtp_message_end::complete},
        {"dot-stuffing undone", "DATA\r\n..a\r\n...\r\nb.\r\n.\r\n", {".a\r\n..\r\nb.\r\n"},
         smtp_message_end::complete},
        {"bare line feeds", "DATA\nx\n..y\n.\nQUIT\n", {"x\n.y\n"}, smtp_message_end::complete},
        {"empty message", "DATA\r\n.\r\n", {""}, smtp_message_end::complete},
        {"two messages", "DATA\r\none\r\n.\r\nMAIL FROM:<q@r>\r\nDATA\r\ntwo\r\n.\r\n", {"one\r\n", "two\r\n"},
         smtp_message_end::complete},
        {"cut by the flow's end", "DATA\r\npart of it\r\n.", {"part of it\r\n"}, smtp_message_end::unterminated},
        {"bdat joined by sizes", "BDAT 5\r\nab\r\ncBDAT 3 LAST\r\n.\r\nQUIT\r\n", {"ab\r\nc.\r\n"},
         smtp_message_end::complete},
        {"bdat lowercase, zero chunk", "bdat 2\r\nxybdat 0 last\r\n", {"xy"}, smtp_message_end::complete},
        {"bdat cut short", "BDAT 100\r\nonly this", {"only this"}, smtp_message_end::unterminated},
        {"bdat then rset", "BDAT 2\r\nabRSET\r\n", {"ab"}, smtp_message_end::reset},
        {"bdat without size frames nothing", "BDAT x\r\nQUIT\r\n", {}, smtp_message_end::complete},
        {"data inside a mail word is no command", "DATAX\r\nDATABASE\r\n", {}, smtp_message_end::complete},
    };
    for (const auto &c : cases) {
        const std::string flow = greeting + c.session;
        const smtp_session session = walk_smtp_client(view_of(flow));
        ASSERT_EQ(session.messages.size(), c.messages.size()) << c.what;
        for (size_t i = 0; i < c.messages.size(); i++) {
            EXPECT_EQ(bytes_of(flow, session.messages[i]), c.messages[i]) << c.what;
            EXPECT_EQ(session.messages[i].length, c.messages[i].size()) << c.what;
        }
        if (!c.messages.empty()) {
            EXPECT_EQ(session.messages.back().end, c.last_end) << c.what;
        }
    }
}

TEST(smtp_session, the_envelope_goes_with_its_message_and_ends_with_it) {
    const std::string flow = greeting + "DATA\r\nx\r\n.\r\nMAIL FROM:<>\r\nRCPT TO:<d@w>\r\nBDAT 1 LAST\r\ny";
    const smtp_session session = walk_smtp_client(view_of(flow));
    ASSERT_EQ(session.messages.size(), 2u);
    EXPECT_EQ(session.messages[0].mail_from, "a@x.org");
    EXPECT_EQ(session.messages[0].rcpt_to, (std::vector<std::string>{"b@y.org", "c@z.org"}));
    EXPECT_STREQ(session.messages[0].command, "DATA");
    EXPECT_EQ(session.messages[1].mail_from, "");
    EXPECT_EQ(session.messages[1].rcpt_to, std::vector<std::string>{"d@w"});
    EXPECT_STREQ(session.messages[1].command, "BDAT");
    EXPECT_EQ(session.messages[1].command_offset, flow.find("BDAT"));
}

TEST(smtp_session, auth_gives_the_user_and_never_the_password) {
    const struct {
        std::string exchange, user, mechanism;
    } cases[] = {
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n", "alice", "PLAIN"},       // \0alice\0secret
        {"AUTH PLAIN\r\nYWRtaW4AYWxpY2UAc2VjcmV0\r\n", "alice", "PLAIN"},  // admin\0alice\0secret
        {"AUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\n", "alice", "LOGIN"},
        {"auth login YWxpY2U=\r\nc2VjcmV0\r\n", "alice", "LOGIN"},
        {"AUTH CRAM-MD5\r\nYWxpY2UgMGQ5NmE3NWY=\r\n", "alice", "CRAM-MD5"},  // "alice 0d96a75f"
        {"AUTH LOGIN\r\n*\r\n", "", "LOGIN"},                              // cancelled
        {"AUTH PLAIN !!!\r\n", "", "PLAIN"},                               // no base64
    };
    for (const auto &c : cases) {
        const std::string flow = "EHLO c\r\n" + c.exchange + "MAIL FROM:<s@t>\r\nQUIT\r\n";
        const smtp_session session = walk_smtp_client(view_of(flow));
        EXPECT_EQ(session.user, c.user) << c.exchange;
        EXPECT_EQ(session.auth_mechanism, c.mechanism) << c.exchange;
        EXPECT_EQ(session.user.find("secret"), std::string::npos) << c.exchange;
    }
    // The line after a LOGIN name is its password, even when it reads as a command.
    const std::string flow = "EHLO c\r\nAUTH LOGIN\r\nYWxpY2U=\r\nDATA\r\nQUIT\r\n";
    EXPECT_TRUE(walk_smtp_client(view_of(flow)).messages.empty());
}

TEST(smtp_session, starttls_ends_the_walk_where_the_tls_bytes_begin) {
    const std::string flow = "EHLO c\r\nSTARTTLS\r\n\x16\x03\x01\x02\x00DATA\r\nx\r\n.\r\n";
    const smtp_session session = walk_smtp_client(view_of(flow));
    EXPECT_TRUE(session.starttls);
    EXPECT_EQ(session.starttls_offset, flow.find('\x16'));
    EXPECT_TRUE(session.messages.empty());
}

TEST(smtp_session, only_a_greeting_starts_a_client_direction) {
    for (const char *start : {"EHLO x\r\n", "helo x", "LHLO x\r\n", "EHLO\r\n"})
        EXPECT_TRUE(starts_smtp_client(view_of(start))) << start;
    for (const char *start : {"220 mx ESMTP\r\n", "EHLOX", "GET / HTTP/1.1\r\n", ""})
        EXPECT_FALSE(starts_smtp_client(view_of(start))) << start;
}

TEST(smtp_session, many_dot_stuffed_lines_are_capped_and_said) {
    std::string flow = "EHLO c\r\nDATA\r\n";
    for (size_t i = 0; i < smtp_max_ranges + 10; i++) flow += "..\r\n";
    flow += ".\r\nDATA\r\nnext\r\n.\r\n";
    const smtp_session session = walk_smtp_client(view_of(flow));
    ASSERT_EQ(session.messages.size(), 2u);
    EXPECT_EQ(session.messages[0].end, smtp_message_end::too_many_ranges);
    EXPECT_EQ(session.messages[0].ranges.size(), smtp_max_ranges);
    EXPECT_EQ(bytes_of(flow, session.messages[1]), "next\r\n");  // the walk goes on after it
}

// A hole stands where the capture lost bytes: zeros in the file.
TEST(smtp_session, a_command_lost_in_a_hole_is_passed_by_what_follows) {
    struct hole_case {
        const char *what;
        std::string before, lost, after;
        std::vector<std::string> messages;  // '#' for each lost byte
        bool resumed;                       // of the first; those after it never are
    };
    const hole_case cases[] = {
        {"a lost envelope line", "EHLO c\r\n", "MAIL FROM:<a@b>\r\n", "RCPT TO:<c@d>\r\nDATA\r\nm\r\n.\r\n", {"m\r\n"},
         false},
        {"a lost BDAT line between chunks", "EHLO c\r\nBDAT 3\r\nabc", "BDAT 3\r\ndef", "BDAT 3 LAST\r\nghi",
         {"abc###########ghi"}, true},
        {"a lost first BDAT line", "EHLO c\r\n", "BDAT 3\r\nab", "cBDAT 2 LAST\r\nde", {"##########cde"}, true},
        {"a lost DATA line", "EHLO c\r\n", "DATA\r\nSubj", "ect: x\r\n\r\nbody\r\n.\r\nQUIT\r\n",
         {"##########ect: x\r\n\r\nbody\r\n"}, true},
        // A BDAT command after the lost message's "." line is the next message's.
        {"a lost DATA line before a BDAT message", "EHLO c\r\n", "DATA\r\n", "x\r\n.\r\nBDAT 2 LAST\r\nzz",
         {"######x\r\n", "zz"}, true},
    };
    for (const hole_case &c : cases) {
        std::string flow = c.before + std::string(c.lost.size(), '\0') + c.after;
        const std::vector<byte_span> holes{{c.before.size(), c.lost.size()}};
        const smtp_session session = walk_smtp_client(view_of(flow), holes);
        ASSERT_EQ(session.messages.size(), c.messages.size()) << c.what;
        for (size_t i = 0; i < c.messages.size(); i++) {
            std::string got = bytes_of(flow, session.messages[i]);
            for (char &ch : got)
                if (ch == '\0') ch = '#';
            EXPECT_EQ(got, c.messages[i]) << c.what;
            EXPECT_EQ(session.messages[i].resumed_after_hole, i == 0 && c.resumed) << c.what;
            EXPECT_EQ(session.messages[i].end, smtp_message_end::complete) << c.what;
        }
    }
}
