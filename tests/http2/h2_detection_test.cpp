#include "http2/h2_detection.h"

#include <gtest/gtest.h>

#include "h2_test_frames.h"
#include "test_util.h"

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

namespace {

// The offsets of a direction's frames, by their headers.
std::vector<size_t> frame_offsets(const std::string &bytes) {
    std::vector<size_t> offsets;
    h2_frame_header header;
    for (size_t at = 0; read_frame_header(view_of(bytes).from(at), &header);
         at += h2_frame_header_bytes + header.length)
        offsets.push_back(at);
    return offsets;
}

// A connection met in its middle: a real server direction (nginx, from
// tshark's decryption) read from its later frames is one, whole or by its
// first bytes, and so is a client's that goes on sending requests.
TEST(h2_mid_connection, frames_from_the_middle_of_a_real_direction_begin_one) {
    const std::string server = read_file(test_data("h2/h2tls-stream0.server"));
    const std::vector<size_t> offsets = frame_offsets(server);
    ASSERT_GT(offsets.size(), 6u);
    for (size_t i = 1; i + 3 < offsets.size(); i++) {
        byte_view from = view_of(server).from(offsets[i]);
        EXPECT_TRUE(begins_with_h2_frames(from, true)) << i;
        EXPECT_TRUE(begins_with_h2_frames(from.first(64), false)) << i;
        EXPECT_TRUE(may_begin_h2_server(from.first(64), false)) << i;
        EXPECT_TRUE(begins_as_h2_server(from)) << i;
        h2_layout layout = find_h2_layout(view_of(""), from, false);
        EXPECT_EQ(layout.how, h2_start::mid_connection) << i;
        EXPECT_FALSE(layout.client_frames);
        EXPECT_EQ(layout.server_start, 0u);
    }
    hpack_encoder encoder;
    std::string client;
    for (uint32_t id = 101; id < 107; id += 2)
        client += h2_frame(h2_frame_type::headers, h2_flag_end_headers | h2_flag_end_stream, id,
                           encoder.block(get_request("/")));
    EXPECT_TRUE(begins_as_h2_client(view_of(client)));
    // A connection that began in the capture is read as it began, not as met in its middle.
    EXPECT_EQ(find_h2_layout(view_of(client_preface() + settings_frame()), view_of(server), false).how,
              h2_start::prior_knowledge);
    EXPECT_EQ(find_h2_layout(view_of(server), view_of(client_preface() + settings_frame()), false).how, h2_start::none);
}

// Flows of other protocols, and bytes no sender writes, are not HTTP/2
// whatever their first bytes look like to a frame header.
TEST(h2_mid_connection, other_flows_are_not_taken_for_http2) {
    std::string random_bytes;
    uint32_t state = 12345;
    for (int i = 0; i < 4096; i++) {
        state = state * 1103515245u + 12345u;
        random_bytes += char(state >> 16);
    }
    const std::string data_frame = h2_frame(h2_frame_type::data, 0, 1, std::string(20, 'x'));
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"an HTTP/1.1 request", "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n"},
        {"an HTTP/1.1 response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"a TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + random_bytes},
        {"an SSH banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n" + random_bytes},
        {"SMTP", "220 mail.example.test ESMTP ready\r\n"},
        {"DNS over TCP",
         std::string("\x00\x1d\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 14) + "\x07example\x04test"},
        {"zeros", std::string(4096, '\0')},
        {"random bytes", random_bytes},
        {"a DATA frame on the connection's stream", h2_frame(h2_frame_type::data, 0, 0, "x") + data_frame + data_frame},
        {"a frame with flags its type has not", h2_frame(h2_frame_type::data, 0x40, 1, "x") + data_frame + data_frame},
        {"a PING of the wrong length", h2_frame(h2_frame_type::ping, 0, 0, "1234") + data_frame + data_frame},
        {"one frame and nothing after it", data_frame},
        {"PRIORITY frames alone", h2_frame(h2_frame_type::priority, 0, 1, "12345") +
                                      h2_frame(h2_frame_type::priority, 0, 3, "12345") +
                                      h2_frame(h2_frame_type::priority, 0, 5, "12345")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        byte_view bytes = view_of(c.bytes);
        EXPECT_FALSE(begins_with_h2_frames(bytes, true));
        EXPECT_FALSE(begins_as_h2_client(bytes));
        EXPECT_FALSE(begins_as_h2_server(bytes));
        EXPECT_EQ(find_h2_layout(bytes, view_of(c.bytes), false).how, h2_start::none);
    }
    // Random bytes at every offset: none begins frames.
    for (size_t at = 0; at + 64 < random_bytes.size(); at++)
        ASSERT_FALSE(begins_with_h2_frames(view_of(random_bytes).from(at), true)) << at;
}

}  // namespace
