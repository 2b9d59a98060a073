#include "http2/h2_frame.h"

#include <gtest/gtest.h>

#include "h2_test_frames.h"

namespace {

TEST(h2_frame_header, fields_are_read_with_the_reserved_bit_dropped) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x01, 0x25, 0x80, 0x00, 0x00, 0x0d};
    h2_frame_header header;
    ASSERT_TRUE(read_frame_header(byte_view{bytes, sizeof bytes}, &header));
    EXPECT_EQ(header.length, 0x010203u);
    EXPECT_EQ(header.type, 1);
    EXPECT_EQ(header.flags, 0x25);
    EXPECT_EQ(header.stream_id, 13u);
    EXPECT_FALSE(read_frame_header(byte_view{bytes, 8}, &header));
}

struct payload_case {
    const char *what;
    h2_frame_type type;
    uint8_t flags;
    std::string payload;
    h2_payload_outcome outcome;
    uint64_t content_offset, content_len;
    uint32_t promised;
};

TEST(h2_payload, padding_priority_and_promised_ids_are_taken_off) {
    const std::string prio = be32_text(0x80000003) + "\x10";
    const payload_case cases[] = {
        {"data as it is", h2_frame_type::data, 0, "hello", h2_payload_outcome::ok, 0, 5, 0},
        {"padded data", h2_frame_type::data, h2_flag_padded, padded("hello", 3), h2_payload_outcome::ok, 1, 5, 0},
        {"padding of the whole payload", h2_frame_type::data, h2_flag_padded, padded("", 4), h2_payload_outcome::ok, 1,
         0, 0},
        {"pad length past the end", h2_frame_type::data, h2_flag_padded,
         std::string("\x05"
                     "abc",
                     4),
         h2_payload_outcome::bad_padding, 0, 0, 0},
        {"padded without its pad length", h2_frame_type::data, h2_flag_padded, "", h2_payload_outcome::too_short, 0, 0,
         0},
        {"headers with priority", h2_frame_type::headers, h2_flag_priority, prio + "blk", h2_payload_outcome::ok, 5, 3,
         0},
        {"padded headers with priority", h2_frame_type::headers, h2_flag_priority | h2_flag_padded,
         padded(prio + "blk", 2), h2_payload_outcome::ok, 6, 3, 0},
        {"priority fields cut short", h2_frame_type::headers, h2_flag_priority, "abc", h2_payload_outcome::too_short, 0,
         0, 0},
        {"padding over the priority fields", h2_frame_type::headers, h2_flag_priority | h2_flag_padded, padded("ab", 3),
         h2_payload_outcome::bad_padding, 0, 0, 0},
        {"push promise", h2_frame_type::push_promise, 0, be32_text(0x80000002) + "blk", h2_payload_outcome::ok, 4, 3,
         2},
        {"padded push promise", h2_frame_type::push_promise, h2_flag_padded, padded(be32_text(4) + "b", 1),
         h2_payload_outcome::ok, 5, 1, 4},
    };
    for (const payload_case &c : cases) {
        SCOPED_TRACE(c.what);
        h2_frame_header header;
        header.type = uint8_t(c.type);
        header.flags = c.flags;
        header.length = uint32_t(c.payload.size());
        h2_payload_content content;
        ASSERT_EQ(payload_content(header, view_of(c.payload), &content), c.outcome);
        if (c.outcome != h2_payload_outcome::ok) continue;
        EXPECT_EQ(content.content.offset, c.content_offset);
        EXPECT_EQ(content.content.len, c.content_len);
        EXPECT_EQ(content.promised_stream, c.promised);
    }
}

TEST(h2_settings, parameters_are_read_in_order_and_a_short_tail_is_ignored) {
    std::string payload = settings_frame({{1, 65536}, {5, 1 << 20}}).substr(h2_frame_header_bytes) + "\x00\x03";
    h2_setting settings[4];
    ASSERT_EQ(read_settings(view_of(payload), settings, 4), 2u);
    EXPECT_EQ(settings[0].id, h2_setting_header_table_size);
    EXPECT_EQ(settings[0].value, 65536u);
    EXPECT_EQ(settings[1].id, h2_setting_max_frame_size);
    EXPECT_EQ(settings[1].value, 1u << 20);
    EXPECT_EQ(read_settings(view_of(payload), settings, 1), 1u);
}

TEST(h2_preface, only_the_whole_preface_counts) {
    EXPECT_TRUE(starts_with_preface(view_of(client_preface() + "more")));
    EXPECT_FALSE(starts_with_preface(view_of(client_preface().substr(0, 23))));
    EXPECT_FALSE(starts_with_preface(view_of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r!")));
}

}  // namespace
