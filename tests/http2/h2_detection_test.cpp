#include "http2/h2_detection.h"

#include <gtest/gtest.h>

#include "h2_test_frames.h"

namespace {

const std::string upgrade_request =
    "GET /index.html HTTP/1.1\r\nHost: example.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
    "Upgrade: h2c\r\nHTTP2-Settings: AAEAAQAAAAUAAEAA\r\n\r\n";  // table 65536, frames 16384
const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

struct layout_case {
    const char *what;
    std::string client, server;
    bool alpn;
    h2_start how;
    bool client_frames;
    uint64_t client_start, server_start;
};

TEST(h2_layout, each_way_a_connection_begins_tells_where_the_frames_start) {
    const std::string preface = client_preface() + settings_frame();
    const layout_case cases[] = {
        {"prior knowledge", preface, settings_frame(), false, h2_start::prior_knowledge, true, 24, 0},
        {"alpn", preface, settings_frame(), true, h2_start::alpn, true, 24, 0},
        {"alpn, the preface missing", "junk", settings_frame(), true, h2_start::alpn, false, 0, 0},
        {"upgrade", upgrade_request + preface, switching + settings_frame(), false, h2_start::upgrade, true,
         upgrade_request.size() + 24, switching.size()},
        {"upgrade, the client gone before its preface", upgrade_request, switching, false, h2_start::upgrade, false,
         upgrade_request.size(), switching.size()},
        {"upgrade refused with 200", upgrade_request, "HTTP/1.1 200 OK\r\n\r\n", false, h2_start::none, false, 0, 0},
        {"no HTTP2-Settings", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", switching, false, h2_start::none, false, 0, 0},
        {"upgrade to websocket", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nHTTP2-Settings: AA\r\n\r\n", switching, false,
         h2_start::none, false, 0, 0},
        {"plain HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", false, h2_start::none, false, 0, 0},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.what);
        h2_layout layout = find_h2_layout(view_of(c.client), view_of(c.server), c.alpn);
        EXPECT_EQ(layout.how, c.how);
        if (c.how == h2_start::none) continue;
        EXPECT_EQ(layout.client_frames, c.client_frames);
        EXPECT_EQ(layout.client_start, c.client_start);
        EXPECT_EQ(layout.server_start, c.server_start);
    }
}

TEST(h2_layout, the_upgrade_settings_are_read_from_the_request) {
    std::string client = upgrade_request + client_preface() + settings_frame();
    h2_layout layout = find_h2_layout(view_of(client), view_of(switching), false);
    EXPECT_EQ(layout.upgrade_settings.header_table_bytes, 65536u);
    EXPECT_EQ(layout.upgrade_settings.max_frame_bytes, 16384u);
    EXPECT_EQ(layout.upgrade_request.target, "/index.html");
}

TEST(h2_upgrade, the_request_becomes_stream_1s_header_block) {
    http_head head;
    ASSERT_EQ(parse_head(view_of(upgrade_request), &head), head_outcome::ok);
    h2_header_block block = upgrade_request_block(view_of(upgrade_request), head);
    ASSERT_GE(block.fields.fields.size(), 5u);
    EXPECT_EQ(field_value(block, ":method"), "GET");
    EXPECT_EQ(field_value(block, ":path"), "/index.html");
    EXPECT_EQ(field_value(block, ":scheme"), "http");
    EXPECT_EQ(field_value(block, ":authority"), "example.test");
    EXPECT_EQ(field_value(block, "upgrade"), "h2c");
    EXPECT_EQ(field_value(block, "http2-settings"), "AAEAAQAAAAUAAEAA");
}

TEST(h2_first_bytes, either_side_of_a_connection_is_told_from_its_start) {
    EXPECT_TRUE(may_begin_h2_client(view_of(client_preface().substr(0, 10)), false));
    EXPECT_TRUE(may_begin_h2_client(view_of("GET / HTTP/1.1\r\nUpgr"), false));
    EXPECT_FALSE(may_begin_h2_client(view_of("HTTP/1.1 200 OK\r\n"), false));
    EXPECT_FALSE(may_begin_h2_client(view_of("\x16\x03\x01\x02\x00"), false));
    EXPECT_TRUE(may_begin_h2_server(view_of(settings_frame({{1, 4096}})), true));
    EXPECT_TRUE(may_begin_h2_server(view_of(switching.substr(0, 20)), false));
    EXPECT_FALSE(may_begin_h2_server(view_of("HTTP/1.1 200 OK\r\n"), false));
    EXPECT_FALSE(may_begin_h2_server(view_of(h2_frame(h2_frame_type::data, 0, 1, "x")), false));
    // A flow shorter than a frame header is known whole: no SETTINGS in it.
    EXPECT_TRUE(may_begin_h2_server(view_of(std::string("\0\0\x06\x04", 4)), false));
    EXPECT_FALSE(may_begin_h2_server(view_of(std::string("\0\0\x06\x04", 4)), true));
    EXPECT_FALSE(may_begin_h2_server(view_of(std::string("\x17\x03\x03\x00\x02ok", 7)), false));
    EXPECT_FALSE(may_begin_h2_client(view_of(client_preface().substr(0, 10)), true));
}

TEST(h2_whole_direction, begins_as_either_side_only_with_what_each_side_sends_first) {
    EXPECT_TRUE(begins_as_h2_client(view_of(client_preface() + settings_frame())));
    EXPECT_TRUE(begins_as_h2_client(view_of(upgrade_request)));
    EXPECT_FALSE(begins_as_h2_client(view_of("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_FALSE(begins_as_h2_client(view_of(settings_frame())));
    EXPECT_TRUE(begins_as_h2_server(view_of(settings_frame())));
    EXPECT_TRUE(begins_as_h2_server(view_of(switching)));
    EXPECT_FALSE(begins_as_h2_server(view_of("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_FALSE(begins_as_h2_server(view_of(h2_frame(h2_frame_type::settings, h2_flag_ack, 0, ""))));
}

TEST(h2_base64url, the_url_alphabet_with_or_without_padding) {
    std::string bytes;
    ASSERT_TRUE(decode_base64url("AAMAAABkAAQCAAAAAAIAAAAA", &bytes));
    EXPECT_EQ(bytes, std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x02\x00\x00\x00\x00\x02\x00\x00\x00\x00", 18));
    ASSERT_TRUE(decode_base64url("_-8=", &bytes));
    EXPECT_EQ(bytes, "\xff\xef");
    EXPECT_FALSE(decode_base64url("AA*A", &bytes));
}

TEST(h2_http1_field, names_are_matched_without_regard_to_case) {
    std::string value;
    ASSERT_TRUE(http1_field(view_of(upgrade_request), "http2-settings", &value));
    EXPECT_EQ(value, "AAEAAQAAAAUAAEAA");
    EXPECT_FALSE(http1_field(view_of(upgrade_request), "upgrade-insecure", &value));
    // The start line is no field, whatever it holds.
    EXPECT_FALSE(http1_field(view_of("Upgrade: h2c HTTP/1.1\r\n\r\n"), "upgrade", &value));
}

}  // namespace
