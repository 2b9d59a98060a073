// The control connection's parsers and the walk of its dialogue, on what
// real servers send and on what hostile ones could: addresses out of
// range, replies that never end, sizes that overflow, commands and replies
// out of step.
#include "ftp/ftp_control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

byte_view view_of(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

std::string address_text(const ftp_endpoint &e) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, e.address.addr, text, sizeof text);
    return text;
}

TEST(ftp_control, data_addresses_parse_or_are_refused) {
    struct address_case {
        const char *what;
        ftp_endpoint (*parse)(const std::string &);
        const char *text;
        const char *address;  // null: refused
        uint16_t port;
    };
    const address_case cases[] = {
        {"PASV", parse_pasv_reply, "Entering Passive Mode (127,0,0,1,156,80).", "127.0.0.1", 40016},
        {"PASV without parentheses", parse_pasv_reply, "Entering Passive Mode 10,1,2,3,4,1", "10.1.2.3", 1025},
        {"PASV spaces", parse_pasv_reply, "=192, 168, 0, 9, 0, 21", "192.168.0.9", 21},
        {"PASV byte past 255", parse_pasv_reply, "(127,0,0,256,1,1)", nullptr, 0},
        {"PASV five numbers", parse_pasv_reply, "(127,0,0,1,1)", nullptr, 0},
        {"PASV no digits", parse_pasv_reply, "Entering Passive Mode", nullptr, 0},
        {"PASV huge number", parse_pasv_reply, "(99999999999999999999999,0,0,1,1,1)", nullptr, 0},
        {"PORT", parse_port_argument, "127,0,0,1,214,211", "127.0.0.1", 54995},
        {"PORT trailing comma", parse_port_argument, "127,0,0,1,214,", nullptr, 0},
        {"EPRT IPv4", parse_eprt_argument, "|1|127.0.0.1|39451|", "127.0.0.1", 39451},
        {"EPRT IPv6", parse_eprt_argument, "|2|::1|2000|", "::1", 2000},
        {"EPRT other delimiter", parse_eprt_argument, "!1!10.0.0.1!80!", "10.0.0.1", 80},
        {"EPRT port past 65535", parse_eprt_argument, "|1|10.0.0.1|65536|", nullptr, 0},
        {"EPRT family 3", parse_eprt_argument, "|3|10.0.0.1|80|", nullptr, 0},
        {"EPRT IPv6 text as IPv4", parse_eprt_argument, "|1|::1|80|", nullptr, 0},
        {"EPRT cut short", parse_eprt_argument, "|1|10.0.0.1", nullptr, 0},
    };
    for (const address_case &c : cases) {
        const ftp_endpoint e = c.parse(c.text);
        if (!c.address) {
            EXPECT_EQ(e.drop, ftp_drop::bad_address) << c.what;
            continue;
        }
        ASSERT_EQ(e.drop, ftp_drop::none) << c.what;
        EXPECT_EQ(address_text(e), c.address) << c.what;
        EXPECT_EQ(e.port, c.port) << c.what;
    }
}

TEST(ftp_control, epsv_names_the_port_only) {
    const ftp_endpoint e = parse_epsv_reply("Entering Extended Passive Mode (|||40223|)");
    EXPECT_EQ(e.drop, ftp_drop::none);
    EXPECT_EQ(e.family, 0);
    EXPECT_EQ(e.port, 40223);
    for (const char *bad : {"Entering Extended Passive Mode", "(|||70000|)", "(||40223|)", "(|||40223", "(|"})
        EXPECT_EQ(parse_epsv_reply(bad).drop, ftp_drop::bad_address) << bad;
}

TEST(ftp_control, sizes_from_the_150_and_213_replies) {
    struct size_case {
        unsigned code;
        const char *text;
        bool has;
        uint64_t bytes;
    };
    const size_case cases[] = {
        {150, "Opening BINARY mode data connection for evidence.bin (60000 bytes).", true, 60000},
        {150, "Opening data connection for a (b) (12 bytes)", true, 12},
        {150, "File status okay; about to open data connection.", false, 0},
        {150, "Opening (x bytes)", false, 0},
        {125, "Data connection already open; transfer starting (7 bytes)", true, 7},
        {213, "150000", true, 150000},
        {213, "20270105120000", true, 20270105120000ull},  // MDTM's answer reads as a number too: SIZE asks
        {213, "12abc", false, 0},
        {213, "", false, 0},
        {213, "99999999999999999999999", false, 0},
        {226, "Transfer complete (5 bytes)", false, 0},
    };
    for (const size_case &c : cases) {
        const ftp_size size = size_in_reply(c.code, c.text);
        EXPECT_EQ(size.has, c.has) << c.code << " " << c.text;
        if (c.has) {
            EXPECT_EQ(size.bytes, c.bytes) << c.text;
        }
    }
}

TEST(ftp_control, replies_of_one_and_many_lines) {
    const std::string stream = "220-Welcome\r\n 220 is not the end\r\n220 ready\r\n331 Password?\r\n"
                               "250-first\r\n250-second\r\n";
    ftp_reply r = next_ftp_reply(view_of(stream), 0);
    EXPECT_EQ(r.code, 220u);
    EXPECT_EQ(r.text, "Welcome\n 220 is not the end\nready");
    r = next_ftp_reply(view_of(stream), r.next);
    EXPECT_EQ(r.code, 331u);
    EXPECT_EQ(r.text, "Password?");
    // A multi-line reply the stream never ends is not taken for one.
    r = next_ftp_reply(view_of(stream), r.next);
    EXPECT_EQ(r.drop, ftp_drop::unterminated);
    EXPECT_EQ(next_ftp_reply(view_of("2x0 no\r\n"), 0).drop, ftp_drop::not_a_reply);
    EXPECT_EQ(next_ftp_reply(view_of("200"), 0).drop, ftp_drop::unterminated);
    EXPECT_EQ(next_ftp_reply(view_of(std::string(max_ftp_line_bytes + 1, '2') + "\n"), 0).drop,
              ftp_drop::line_too_long);
}

TEST(ftp_control, commands_are_a_verb_of_letters) {
    struct command_case {
        const char *line;
        const char *verb;  // null: refused
        const char *argument;
    };
    const command_case cases[] = {
        {"retr evidence.bin", "RETR", "evidence.bin"},
        {"CWD sub dir", "CWD", "sub dir"},
        {"PASV", "PASV", ""},
        {"STOR  two spaces", "STOR", " two spaces"},
        {"RE", nullptr, nullptr},
        {"RETRY x", nullptr, nullptr},
        {"\xff\xf4\xff\xf2" "ABOR", nullptr, nullptr},  // Telnet IP and Synch before ABOR
        {"12 x", nullptr, nullptr},
    };
    for (const command_case &c : cases) {
        const ftp_command command = parse_ftp_command(view_of(c.line));
        if (!c.verb) {
            EXPECT_EQ(command.drop, ftp_drop::not_a_command) << c.line;
            continue;
        }
        EXPECT_EQ(command.verb, c.verb) << c.line;
        EXPECT_EQ(command.argument, c.argument) << c.line;
    }
}

// A session as curl holds one with pyftpdlib: the transfer's facts come
// from the commands before it and the replies around it.
TEST(ftp_control, a_session_announces_its_transfers) {
    const std::string commands = "USER analyst\r\nPASS s3cret\r\nPWD\r\nCWD sub dir\r\nEPSV\r\nTYPE I\r\n"
                                 "SIZE a.bin\r\nREST 100\r\nRETR a.bin\r\nPORT 10,0,0,2,4,0\r\nTYPE A\r\n"
                                 "RETR missing.txt\r\nSTOR up.txt\r\nQUIT\r\n";
    const std::string replies = "220 ready\r\n331 ok\r\n230 in\r\n257 \"/home\" is cwd\r\n"
                                "250 \"/home/sub dir\" is the current directory.\r\n"
                                "229 Entering extended passive mode (|||40079|).\r\n200 binary\r\n213 1000\r\n"
                                "350 Restarting at 100\r\n150 Opening (1000 bytes)\r\n226 done\r\n200 port\r\n"
                                "200 ascii\r\n550 no such file\r\n125 go\r\n426 aborted\r\n221 bye\r\n";
    const ftp_dialogue d = read_ftp_dialogue(view_of(commands), view_of(replies), false);
    EXPECT_EQ(d.user, "analyst");
    EXPECT_TRUE(d.password_sent);
    EXPECT_EQ(d.password, "");
    EXPECT_EQ(d.commands, 14u);
    // The refused RETR opened no data connection: no transfer.
    ASSERT_EQ(d.transfers.size(), 2u);
    const ftp_transfer_plan &down = d.transfers[0];
    EXPECT_EQ(down.verb, ftp_verb::retr);
    EXPECT_EQ(down.path, "/home/sub dir/a.bin");
    EXPECT_EQ(down.type, 'I');
    EXPECT_EQ(down.rest, 100u);
    EXPECT_EQ(down.mode, ftp_data_mode::passive);
    EXPECT_EQ(down.endpoint.port, 40079);
    EXPECT_TRUE(down.size.has);
    EXPECT_EQ(down.size.bytes, 1000u);
    EXPECT_EQ(down.first_reply, 150u);
    EXPECT_EQ(down.final_reply, 226u);
    const ftp_transfer_plan &up = d.transfers[1];
    EXPECT_EQ(up.verb, ftp_verb::stor);
    EXPECT_EQ(up.type, 'A');
    EXPECT_EQ(up.rest, 0u);  // REST holds for the one transfer after it
    EXPECT_EQ(up.mode, ftp_data_mode::active);
    EXPECT_EQ(address_text(up.endpoint), "10.0.0.2");
    EXPECT_EQ(up.endpoint.port, 1024);
    EXPECT_FALSE(up.size.has);
    EXPECT_EQ(up.final_reply, 426u);
    EXPECT_EQ(read_ftp_dialogue(view_of(commands), view_of(replies), true).password, "s3cret");
}

TEST(ftp_control, a_dialogue_cut_short_leaves_the_transfer_unfinished) {
    const std::string commands = "USER u\r\nPASV\r\nRETR f\r\n";
    const std::string replies = "220 hi\r\n331 ok\r\n227 (10,0,0,1,0,80)\r\n150 sending\r\n";
    const ftp_dialogue d = read_ftp_dialogue(view_of(commands), view_of(replies), false);
    ASSERT_EQ(d.transfers.size(), 1u);
    EXPECT_EQ(d.transfers[0].final_reply, 0u);
    EXPECT_EQ(d.transfers[0].first_reply, 150u);
    EXPECT_EQ(d.transfers[0].endpoint.port, 80);
    EXPECT_EQ(d.transfers[0].path, "f");
    EXPECT_FALSE(d.password_sent);
}

TEST(ftp_control, garbage_is_counted_not_taken) {
    const std::string commands = std::string("\x16\x03\x01 binary\r\n") + "USER x\r\n" +
                                 std::string(max_ftp_line_bytes + 10, 'A') + "\r\nLIST\r\n";
    const std::string replies = "220 hi\r\nnot a reply\r\n331 ok\r\n227 garbage\r\n";
    const ftp_dialogue d = read_ftp_dialogue(view_of(commands), view_of(replies), false);
    EXPECT_EQ(d.user, "x");
    EXPECT_EQ(d.lines_dropped, 3u);
    // Replies pair with commands in order: LIST takes the 227, whose
    // address does not parse, so no data address is known for it.
    ASSERT_EQ(d.transfers.size(), 1u);
    EXPECT_EQ(d.transfers[0].mode, ftp_data_mode::none);
    EXPECT_EQ(d.transfers[0].final_reply, 227u);
}

}  // namespace
