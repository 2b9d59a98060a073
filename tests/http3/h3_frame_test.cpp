#include "http3/h3_frame.h"

#include <gtest/gtest.h>

#include "h3_test_streams.h"

namespace {

struct varint_case {
    const char *what;
    std::string bytes;
    bool read;
    uint64_t value;
    size_t taken;
};

// The examples of RFC 9000 appendix A.1, and the cuts inside each length.
TEST(quic_varint, each_length_reads_and_a_cut_one_does_not) {
    const varint_case cases[] = {
        {"one byte", "\x25", true, 37, 1},
        {"two bytes", "\x7b\xbd", true, 15293, 2},
        {"two bytes for a small value", "\x40\x25", true, 37, 2},
        {"four bytes", "\x9d\x7f\x3e\x7d", true, 494878333, 4},
        {"eight bytes", "\xc2\x19\x7c\x5e\xff\x14\xe8\x8c", true, 151288809941952652ull, 8},
        {"the largest", std::string(8, '\xff'), true, (uint64_t(1) << 62) - 1, 8},
        {"nothing", "", false, 0, 0},
        {"two bytes cut", "\x7b", false, 0, 0},
        {"eight bytes cut", "\xc2\x19\x7c\x5e\xff\x14\xe8", false, 0, 0},
    };
    for (const varint_case &c : cases) {
        SCOPED_TRACE(c.what);
        quic_varint v;
        ASSERT_EQ(read_quic_varint(view_of(c.bytes), 0, &v), c.read);
        if (!c.read) continue;
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.bytes, c.taken);
    }
    quic_varint v;
    EXPECT_FALSE(read_quic_varint(view_of("\x25"), 1, &v));
}

TEST(h3_frame_kind, known_reserved_http2_and_unknown_types) {
    const std::pair<uint64_t, h3_frame_kind> cases[] = {
        {0x00, h3_frame_kind::data},         {0x01, h3_frame_kind::headers},
        {0x03, h3_frame_kind::cancel_push},  {0x04, h3_frame_kind::settings},
        {0x05, h3_frame_kind::push_promise}, {0x07, h3_frame_kind::goaway},
        {0x0d, h3_frame_kind::max_push_id},  {0x02, h3_frame_kind::http2_only},
        {0x09, h3_frame_kind::http2_only},   {0x21, h3_frame_kind::reserved},
        {0x40, h3_frame_kind::reserved},     {0x21 + 0x1f * 1000, h3_frame_kind::reserved},
        {0x22, h3_frame_kind::unknown},      {0xf0700, h3_frame_kind::unknown},
        {0x0a, h3_frame_kind::unknown},
    };
    for (const auto &c : cases) EXPECT_EQ(h3_frame_kind_of(c.first), c.second) << c.first;
}

TEST(h3_frame_header, type_and_length_and_cuts) {
    const std::string frame = h3_frame(0xf0700, std::string(300, 'x'));
    h3_frame_header header;
    ASSERT_TRUE(read_h3_frame_header(view_of(frame), 0, &header));
    EXPECT_EQ(header.type, 0xf0700u);
    EXPECT_EQ(header.length, 300u);
    EXPECT_EQ(header.header_bytes, 6u);
    for (size_t cut = 0; cut < 6; ++cut)
        EXPECT_FALSE(read_h3_frame_header(view_of(frame.substr(0, cut)), 0, &header)) << cut;
}

struct stream_start_case {
    const char *what;
    std::string bytes;
    h3_stream_start_outcome outcome;
    h3_stream_kind kind;
    uint64_t push_id;
    size_t header_bytes;
};

TEST(h3_stream_start, the_type_opens_each_unidirectional_stream) {
    const stream_start_case cases[] = {
        {"control", varint(0) + "\x04", h3_stream_start_outcome::ok, h3_stream_kind::control, 0, 1},
        {"push with its id", varint(1) + varint(300), h3_stream_start_outcome::ok, h3_stream_kind::push, 300, 3},
        {"push without its id", varint(1), h3_stream_start_outcome::too_short, h3_stream_kind::push, 0, 0},
        {"encoder", varint(2), h3_stream_start_outcome::ok, h3_stream_kind::qpack_encoder, 0, 1},
        {"decoder", varint(3), h3_stream_start_outcome::ok, h3_stream_kind::qpack_decoder, 0, 1},
        {"reserved", varint(0x21 + 0x1f * 7), h3_stream_start_outcome::ok, h3_stream_kind::reserved, 0, 2},
        {"an extension's", varint(0x54), h3_stream_start_outcome::ok, h3_stream_kind::unknown, 0, 2},
        {"empty", "", h3_stream_start_outcome::too_short, h3_stream_kind::unknown, 0, 0},
    };
    for (const stream_start_case &c : cases) {
        SCOPED_TRACE(c.what);
        h3_stream_start start;
        ASSERT_EQ(read_h3_stream_start(view_of(c.bytes), &start), c.outcome);
        if (c.outcome != h3_stream_start_outcome::ok) continue;
        EXPECT_EQ(start.kind, c.kind);
        EXPECT_EQ(start.push_id, c.push_id);
        EXPECT_EQ(start.header_bytes, c.header_bytes);
    }
}

TEST(h3_settings, parameters_in_order_with_a_bound_and_a_cut) {
    const std::string payload = varint(0x01) + varint(4096) + varint(0x07) + varint(16) + varint(0x1f * 3 + 0x21) +
                                varint(0) + varint(0x06) + varint(65536);
    h3_setting settings[2];
    size_t count = 0;
    ASSERT_EQ(read_h3_settings(view_of(payload), settings, 2, &count), h3_payload_outcome::ok);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(settings[0].id, h3_setting_qpack_max_table_capacity);
    EXPECT_EQ(settings[0].value, 4096u);
    EXPECT_EQ(settings[1].id, h3_setting_qpack_blocked_streams);
    EXPECT_EQ(settings[1].value, 16u);
    EXPECT_EQ(read_h3_settings(view_of(payload.substr(0, payload.size() - 1)), settings, 2, &count),
              h3_payload_outcome::malformed);
    EXPECT_EQ(read_h3_settings(view_of(""), settings, 2, &count), h3_payload_outcome::ok);
    EXPECT_EQ(count, 0u);
}

TEST(h3_payloads, single_integers_and_push_promises) {
    uint64_t value = 0;
    EXPECT_EQ(read_h3_single_integer(view_of(varint(1000)), &value), h3_payload_outcome::ok);
    EXPECT_EQ(value, 1000u);
    EXPECT_EQ(read_h3_single_integer(view_of(varint(4) + "x"), &value), h3_payload_outcome::malformed);
    EXPECT_EQ(read_h3_single_integer(view_of(""), &value), h3_payload_outcome::malformed);
    h3_push_promise promise;
    ASSERT_EQ(read_h3_push_promise(view_of(varint(70) + "section"), &promise), h3_payload_outcome::ok);
    EXPECT_EQ(promise.push_id, 70u);
    EXPECT_EQ(promise.field_section.offset, 2u);
    EXPECT_EQ(promise.field_section.len, 7u);
    EXPECT_EQ(read_h3_push_promise(view_of(""), &promise), h3_payload_outcome::malformed);
}

}  // namespace
