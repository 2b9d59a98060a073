#include "http2/h2_connection.h"

#include <gtest/gtest.h>

#include "h2_test_frames.h"

namespace {

const uint8_t end_headers = h2_flag_end_headers;
const uint8_t end_stream = h2_flag_end_stream;

h2_walk_options server_side() {
    h2_walk_options options;
    options.server = true;
    return options;
}

h2_walk_options client_side() {
    h2_walk_options options;
    options.start = h2_client_preface_bytes;
    return options;
}

h2_direction_walk walk(const std::string &bytes, const h2_walk_options &options,
                       const std::vector<byte_span> &holes = {}) {
    return walk_h2_direction(view_of(bytes), holes, options);
}

std::string piece_text(const std::string &bytes, const h2_half_stream &s) {
    std::string text;
    for (const byte_span &piece : s.data) text += bytes.substr(size_t(piece.offset), size_t(piece.len));
    return text;
}

// A server's side: a 1xx, the final head, padded DATA, trailers.
std::string server_bytes(hpack_encoder &encoder) {
    return settings_frame() + h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "100"}})) +
           h2_frame(h2_frame_type::headers, end_headers, 1,
                    encoder.block({{":status", "200"}, {"content-length", "10"}})) +
           h2_frame(h2_frame_type::data, h2_flag_padded, 1, padded("hello", 7)) +
           h2_frame(h2_frame_type::data, 0, 1, "world") +
           h2_frame(h2_frame_type::headers, end_headers | end_stream, 1, encoder.block({{"x-trailer", "t"}}));
}

TEST(h2_walk, heads_interim_heads_trailers_and_padded_data_of_a_response) {
    hpack_encoder encoder;
    std::string bytes = server_bytes(encoder);
    h2_direction_walk w = walk(bytes, server_side());
    EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
    EXPECT_EQ(w.stop_offset, bytes.size());
    ASSERT_EQ(w.streams.count(1), 1u);
    const h2_half_stream &s = w.streams[1];
    ASSERT_EQ(s.blocks.size(), 3u);
    EXPECT_EQ(s.blocks[0].kind, h2_block_kind::interim);
    EXPECT_EQ(s.blocks[1].kind, h2_block_kind::head);
    EXPECT_EQ(field_value(s.blocks[1], "content-length"), "10");
    EXPECT_EQ(s.blocks[2].kind, h2_block_kind::trailers);
    EXPECT_EQ(piece_text(bytes, s), "helloworld");
    EXPECT_EQ(s.data_bytes, 10u);
    EXPECT_TRUE(s.end_stream);
}

TEST(h2_walk, a_header_block_goes_on_in_continuation_frames) {
    hpack_encoder encoder;
    std::string block =
        encoder.block({{":method", "GET"}, {":path", "/a/long/path/to/split"}, {"x-note", "carried on"}});
    std::string bytes = client_preface() + settings_frame() +
                        h2_frame(h2_frame_type::headers, end_stream, 3, block.substr(0, 2)) +
                        h2_frame(h2_frame_type::continuation, 0, 3, block.substr(2, 5)) +
                        h2_frame(h2_frame_type::continuation, 0, 3, block.substr(7, 1)) +
                        h2_frame(h2_frame_type::continuation, end_headers, 3, block.substr(8));
    h2_direction_walk w = walk(bytes, client_side());
    EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
    const h2_header_block &b = w.streams[3].blocks.at(0);
    EXPECT_TRUE(b.complete);
    EXPECT_TRUE(b.decoded);
    EXPECT_EQ(b.continuations, 3u);
    EXPECT_EQ(field_value(b, ":path"), "/a/long/path/to/split");
    EXPECT_EQ(field_value(b, "x-note"), "carried on");
}

TEST(h2_walk, frames_no_sender_may_send_stop_the_walk_where_they_are) {
    hpack_encoder encoder;
    const std::string head = h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}}));
    struct error_case {
        const char *what;
        std::string frame;
        h2_walk_stop stop;
    } cases[] = {
        {"DATA on stream 0", h2_frame(h2_frame_type::data, 0, 0, "x"), h2_walk_stop::protocol_error},
        {"SETTINGS on a stream", h2_frame(h2_frame_type::settings, 0, 1, ""), h2_walk_stop::protocol_error},
        {"CONTINUATION after a complete block", h2_frame(h2_frame_type::continuation, end_headers, 1, "\x82"),
         h2_walk_stop::protocol_error},
        {"padding longer than the frame",
         h2_frame(h2_frame_type::headers, h2_flag_padded | end_headers, 1,
                  "\x09"
                  "ab"),
         h2_walk_stop::protocol_error},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = settings_frame() + head + c.frame + h2_frame(h2_frame_type::data, end_stream, 1, "late");
        h2_direction_walk w = walk(bytes, server_side());
        EXPECT_EQ(w.stop, c.stop);
        EXPECT_EQ(w.stop_offset, settings_frame().size() + head.size());
        EXPECT_EQ(w.streams[1].data_bytes, 0u);
    }
}

TEST(h2_walk, a_block_cut_by_another_frame_is_a_protocol_error) {
    hpack_encoder encoder;
    std::string bytes = settings_frame() + h2_frame(h2_frame_type::headers, 0, 1, encoder.block({{":status", "200"}})) +
                        h2_frame(h2_frame_type::data, 0, 1, "x");
    EXPECT_EQ(walk(bytes, server_side()).stop, h2_walk_stop::protocol_error);
}

TEST(h2_walk, a_direction_that_does_not_begin_with_settings_is_not_http2) {
    hpack_encoder encoder;
    for (const std::string &bytes :
         {std::string("HTTP/1.1 200 OK\r\n\r\n"),
          h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}})),
          h2_frame(h2_frame_type::settings, h2_flag_ack, 0, "")}) {
        h2_direction_walk w = walk(bytes, server_side());
        EXPECT_EQ(w.stop, h2_walk_stop::no_settings);
        EXPECT_TRUE(w.streams.empty());
    }
}

TEST(h2_walk, control_frames_are_recorded_and_unknown_ones_ignored) {
    hpack_encoder encoder;
    std::string big(20000, 'b');
    std::string bytes = settings_frame({{h2_setting_max_frame_size, 32768}, {h2_setting_header_table_size, 8192}}) +
                        h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}})) +
                        h2_frame(h2_frame_type::priority, 0, 1, be32_text(3) + "\x10") +
                        h2_frame(h2_frame_type(0x42), 0, 1, "an extension frame") +
                        h2_frame(h2_frame_type::window_update, 0, 0, be32_text(1000)) +
                        h2_frame(h2_frame_type::ping, 0, 0, "12345678") + h2_frame(h2_frame_type::data, 0, 1, big) +
                        h2_frame(h2_frame_type::rst_stream, 0, 1, be32_text(8)) +
                        h2_frame(h2_frame_type::goaway, 0, 0, be32_text(5) + be32_text(2) + "debug");
    h2_direction_walk w = walk(bytes, server_side());
    EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
    EXPECT_EQ(w.frames, 9u);
    EXPECT_EQ(w.unknown_frames, 1u);
    EXPECT_EQ(w.window_updates, 1u);
    EXPECT_EQ(w.oversize_frames, 1u);  // above the peer's default 16384
    EXPECT_EQ(w.announced.max_frame_bytes, 32768u);
    EXPECT_EQ(w.announced.header_table_bytes, 8192u);
    EXPECT_TRUE(w.streams[1].reset);
    EXPECT_EQ(w.streams[1].reset_code, 8u);
    EXPECT_EQ(w.streams[1].data_bytes, big.size());
    EXPECT_TRUE(w.goaway);
    EXPECT_EQ(w.goaway_last_stream, 5u);
    EXPECT_EQ(w.goaway_code, 2u);
}

// The three places a hole can fall: inside DATA (only that body has a
// gap), inside a header block (the HPACK state is lost, bodies go on),
// over a frame header (the next frame is found again).
TEST(h2_walk, holes_cost_what_they_cover_and_no_more) {
    hpack_encoder encoder;
    std::string start =
        settings_frame() + h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}}));
    std::string data_frame = h2_frame(h2_frame_type::data, 0, 1, std::string(100, 'd'));
    std::string head_3 =
        h2_frame(h2_frame_type::headers, end_headers, 3, encoder.block({{":status", "204"}, {"x-a", "b"}}));
    std::string tail =
        h2_frame(h2_frame_type::data, end_stream, 1, "tail") +
        h2_frame(h2_frame_type::headers, end_headers | end_stream, 5, encoder.block({{":status", "204"}}));
    std::string bytes = start + data_frame + head_3 + tail;
    const uint64_t data_at = start.size(), head_at = data_at + data_frame.size();

    h2_direction_walk in_data = walk(bytes, server_side(), {{data_at + 20, 50}});
    EXPECT_FALSE(in_data.hpack_desync);
    EXPECT_EQ(in_data.streams[1].gap_bytes, 50u);
    EXPECT_EQ(in_data.streams[1].data_bytes, 104u);
    EXPECT_TRUE(in_data.streams[5].blocks.at(0).decoded);

    h2_direction_walk in_block = walk(bytes, server_side(), {{head_at + 10, 2}});
    EXPECT_TRUE(in_block.hpack_desync);
    EXPECT_EQ(in_block.hpack_desync_offset, head_at + h2_frame_header_bytes);  // the fragment that lost bytes
    EXPECT_EQ(in_block.streams[1].data_bytes, 104u);
    EXPECT_TRUE(in_block.streams[1].end_stream);
    EXPECT_FALSE(in_block.streams[5].blocks.at(0).decoded);

    h2_direction_walk over_header = walk(bytes, server_side(), {{data_at, 30}});
    EXPECT_TRUE(over_header.hpack_desync);
    EXPECT_EQ(over_header.resyncs, 1u);
    EXPECT_EQ(over_header.stop, h2_walk_stop::end_of_data);
    EXPECT_TRUE(over_header.streams[1].end_stream);  // the tail's DATA was found
    EXPECT_EQ(over_header.streams.count(5), 1u);
}

// A segment lost in a stretch shorter than a file system block is no hole
// of the flow file but zeros. Where a frame header should be they are
// taken as lost bytes: the header table is lost with them, and the walk
// goes on at the next frames, also when that frame's header begins with
// zeros of its own.
TEST(h2_walk, zeros_where_a_frame_header_should_be_are_lost_bytes) {
    hpack_encoder encoder;
    const std::string start =
        settings_frame() + h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}}));
    const std::string data_frame = h2_frame(h2_frame_type::data, 0, 1, std::string(100, 'd'));
    const std::string head_3 =
        h2_frame(h2_frame_type::headers, end_headers, 3, encoder.block({{":status", "204"}, {"x-a", "b"}}));
    const std::string empty_end = h2_frame(h2_frame_type::data, end_stream, 1, "");  // 00 00 00 00 01 ...
    const std::string tail =
        h2_frame(h2_frame_type::data, 0, 7, "") + h2_frame(h2_frame_type::data, end_stream, 7, "x") +
        h2_frame(h2_frame_type::headers, end_headers | end_stream, 5, encoder.block({{":status", "204"}}));
    const std::string bytes = start + data_frame + head_3 + empty_end + tail;
    const size_t data_at = start.size(), head_at = data_at + data_frame.size(), empty_at = head_at + head_3.size();
    struct {
        const char *what;
        size_t from, len;
        bool stream_1_ends;
    } cases[] = {
        {"a whole header block", head_at, head_3.size(), true},
        {"a header block and the next header's own zeros", head_at, head_3.size() + 3, true},
        {"the tail of a body and the header after it", data_at + 60, data_frame.size() - 60 + h2_frame_header_bytes,
         true},
        {"a body's header and the frames after it", data_at, empty_at + empty_end.size() - data_at, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string lost = bytes;
        lost.replace(c.from, c.len, std::string(c.len, '\0'));
        h2_direction_walk w = walk(lost, server_side());
        EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
        EXPECT_TRUE(w.hpack_desync);
        EXPECT_EQ(w.resyncs, 1u);
        EXPECT_EQ(w.streams[1].end_stream, c.stream_1_ends);
        EXPECT_TRUE(w.streams[7].end_stream);  // the frames after the loss were found
        EXPECT_EQ(w.streams[7].data_bytes, 1u);
        EXPECT_FALSE(w.streams[5].blocks.at(0).decoded);  // the table's state went with the loss
    }
    // Zeros inside a body are not seen: they are the body's bytes.
    std::string in_body = bytes;
    in_body.replace(data_at + h2_frame_header_bytes + 10, 50, std::string(50, '\0'));
    h2_direction_walk w = walk(in_body, server_side());
    EXPECT_FALSE(w.hpack_desync);
    EXPECT_EQ(w.resyncs, 0u);
}

// Two losses a frame apart, as when a response's head and a segment of
// its body are lost: the frame between them is found, though the frames
// after it cannot be checked, and only what the losses covered is lost.
TEST(h2_walk, losses_a_frame_apart_lose_only_what_they_cover) {
    hpack_encoder encoder;
    const std::string start =
        settings_frame() + h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}}));
    const std::string head_3 = h2_frame(h2_frame_type::headers, end_headers, 3, encoder.block({{":status", "200"}}));
    const std::string body_3 = h2_frame(h2_frame_type::data, 0, 3, std::string(200, 'b'));
    const std::string lost_frame = h2_frame(h2_frame_type::data, 0, 3, std::string(300, 'c'));
    const std::string tail = h2_frame(h2_frame_type::data, end_stream, 3, "end") +
                             h2_frame(h2_frame_type::data, end_stream, 1, "one") +
                             h2_frame(h2_frame_type::headers, end_headers | end_stream, 5, encoder.block({}));
    const std::string bytes = start + head_3 + body_3 + lost_frame + tail;
    const uint64_t head_at = start.size(), second_at = head_at + head_3.size() + body_3.size();
    for (bool as_zeros : {false, true}) {
        SCOPED_TRACE(as_zeros ? "zeros" : "holes");
        std::vector<byte_span> holes = {{head_at, head_3.size()}, {second_at, 20}};
        std::string lost = bytes;
        if (as_zeros) {
            for (const byte_span &hole : holes) lost.replace(hole.offset, hole.len, std::string(hole.len, '\0'));
            holes.clear();
        }
        h2_direction_walk w = walk(lost, server_side(), holes);
        EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
        EXPECT_EQ(w.resyncs, 2u);
        EXPECT_EQ(w.streams[3].data_bytes, 200u + 3u);  // the frame between the losses, and the tail's
        EXPECT_TRUE(w.streams[3].end_stream);
        EXPECT_TRUE(w.streams[1].end_stream);
        EXPECT_EQ(w.streams.count(5), 1u);
    }
}

TEST(h2_walk, bytes_cut_at_every_length_stop_cleanly) {
    hpack_encoder encoder;
    std::string bytes = server_bytes(encoder);
    for (size_t len = 0; len <= bytes.size(); len++) {
        std::string cut = bytes.substr(0, len);
        h2_direction_walk w = walk(cut, server_side());
        ASSERT_LE(w.stop_offset, len);
        for (const auto &entry : w.streams)
            for (const byte_span &piece : entry.second.data) ASSERT_LE(piece.end(), len);
        bool at_boundary = w.stop == h2_walk_stop::end_of_data || w.stop == h2_walk_stop::no_settings;
        ASSERT_TRUE(at_boundary || w.stop == h2_walk_stop::frame_cut) << len;
        if (len < bytes.size() && w.streams.count(1)) {
            ASSERT_FALSE(w.streams[1].end_stream) << len;
        }
    }
}

TEST(h2_walk, a_stream_flood_keeps_a_bounded_number_of_streams) {
    std::string bytes = settings_frame();
    const uint32_t streams = uint32_t(h2_max_streams_kept) + 10;
    for (uint32_t id = 1; id < 2 * streams; id += 2)
        bytes += h2_frame(h2_frame_type::headers, end_headers | end_stream, id, "\x82");  // :method GET
    h2_direction_walk w = walk(bytes, h2_walk_options());
    EXPECT_EQ(w.streams.size(), h2_max_streams_kept);
    EXPECT_EQ(w.streams_not_kept, 10u);
    EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
}

TEST(h2_walk, settings_only_reads_the_limits_and_nothing_else) {
    hpack_encoder encoder;
    std::string bytes = settings_frame({{h2_setting_header_table_size, 65536}}) +
                        h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}})) +
                        settings_frame({{h2_setting_max_frame_size, 1 << 20}});
    h2_walk_options options = server_side();
    options.settings_only = true;
    h2_direction_walk w = walk(bytes, options);
    EXPECT_TRUE(w.streams.empty());
    EXPECT_EQ(w.announced.header_table_bytes, 65536u);
    EXPECT_EQ(w.announced.max_frame_bytes, 1u << 20);
}

}  // namespace

namespace {

// A million tiny frames: WINDOW_UPDATEs counted, one-byte DATA payloads
// kept as pieces of 16 bytes each, in one pass.
TEST(h2_walk_hostile, a_million_tiny_frames_are_walked_once) {
    hpack_encoder encoder;
    const std::string pair =
        h2_frame(h2_frame_type::window_update, 0, 0, be32_text(1)) + h2_frame(h2_frame_type::data, 0, 1, "x");
    const size_t pairs = 500000;
    std::string bytes =
        settings_frame() + h2_frame(h2_frame_type::headers, end_headers, 1, encoder.block({{":status", "200"}}));
    bytes.reserve(bytes.size() + pairs * pair.size());
    for (size_t i = 0; i < pairs; i++) bytes += pair;
    h2_direction_walk w = walk(bytes, server_side());
    EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
    EXPECT_EQ(w.frames, 2 + 2 * pairs);
    EXPECT_EQ(w.window_updates, pairs);
    EXPECT_EQ(w.streams[1].data.size(), pairs);
    EXPECT_EQ(w.streams[1].data_bytes, pairs);
}

// A header block in thousands of one-byte CONTINUATIONs, its value a long
// Huffman string: decoded when the library takes the field, else an
// hpack_error; either way the walk goes on to the body.
TEST(h2_walk_hostile, a_long_value_in_many_continuations) {
    for (size_t value_bytes : {size_t(20000), size_t(200000)}) {
        SCOPED_TRACE(value_bytes);
        hpack_encoder encoder;
        std::string block = encoder.block({{":status", "200"}, {"x-long", std::string(value_bytes, 'a')}});
        std::string bytes = settings_frame() + h2_frame(h2_frame_type::headers, 0, 1, block.substr(0, 1));
        for (size_t at = 1; at < block.size(); at++)
            bytes +=
                h2_frame(h2_frame_type::continuation, at + 1 == block.size() ? end_headers : 0, 1, block.substr(at, 1));
        bytes += h2_frame(h2_frame_type::data, end_stream, 1, "body");
        h2_direction_walk w = walk(bytes, server_side());
        EXPECT_EQ(w.stop, h2_walk_stop::end_of_data);
        const h2_half_stream &s = w.streams[1];
        EXPECT_EQ(s.blocks.at(0).continuations, block.size() - 1);
        EXPECT_TRUE(s.end_stream);
        EXPECT_EQ(piece_text(bytes, s), "body");
        if (w.hpack_desync) {
            EXPECT_FALSE(w.hpack_failure.empty());
        } else {
            EXPECT_EQ(field_value(s.blocks[0], "x-long").size(), value_bytes);
        }
    }
}

}  // namespace
