// The frame walk: the frames read here handed on with their fields, the
// others stepped over by their formats, and what cannot be walked named.
#include "quic/quic_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Each frame handed on as a line of text.
struct recorder : quic_frame_visitor {
    std::vector<std::string> seen;
    void crypto(uint64_t offset, byte_view data) override {
        seen.push_back("crypto " + std::to_string(offset) + " " + std::to_string(data.len));
    }
    void stream(uint64_t id, uint64_t offset, byte_view data, bool fin) override {
        seen.push_back("stream " + std::to_string(id) + " " + std::to_string(offset) + " " +
                       std::string(data.data, data.data + data.len) + (fin ? " fin" : ""));
    }
    void reset_stream(uint64_t id, uint64_t error_code, uint64_t final_size) override {
        seen.push_back("reset " + std::to_string(id) + " " + std::to_string(error_code) + " " +
                       std::to_string(final_size));
    }
    void new_connection_id(const quic_cid &cid) override { seen.push_back("cid " + quic_cid_hex(cid)); }
    void connection_close(uint64_t error_code, bool application) override {
        seen.push_back("close " + std::to_string(error_code) + (application ? " app" : ""));
    }
};

struct walk_case {
    const char *what;
    bytes plaintext;
    quic_frame_error error;
    std::vector<std::string> seen;
};

TEST(quic_frames, walk) {
    bytes new_cid{0x18, 0x01, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef};
    new_cid.insert(new_cid.end(), 16, 0x77);  // the reset token
    const walk_case cases[] = {
        {"padding, ping, an ACK with a range and ECN, CRYPTO",
         {0,    0,    0x01, 0x03, 0x10, 0x00, 0x01, 0x02, 0x01, 0x01,
          0x00, 0x00, 0x00, 0x06, 0x40, 0x80, 0x03, 'a',  'b',  'c'},
         quic_frame_error::none,
         {"crypto 128 3"}},
        {"STREAM with offset, length and FIN; without length to the end",
         {0x0f, 0x04, 0x05, 0x02, 'h', 'i', 0x08, 0x00, 'r', 'e', 's', 't'},
         quic_frame_error::none,
         {"stream 4 5 hi fin", "stream 0 0 rest"}},
        {"RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA, NEW_TOKEN, HANDSHAKE_DONE",
         {0x04, 0x03, 0x0a, 0x40, 0x64, 0x05, 0x03, 0x00, 0x11, 0x01, 0x02, 0x07, 0x02, 0xaa, 0xbb, 0x1e},
         quic_frame_error::none,
         {"reset 3 10 100"}},
        {"NEW_CONNECTION_ID", new_cid, quic_frame_error::none, {"cid deadbeef"}},
        {"CONNECTION_CLOSE of the transport and of the application",
         {0x1c, 0x0a, 0x06, 0x02, 'n', 'o', 0x1d, 0x00, 0x00},
         quic_frame_error::none,
         {"close 10", "close 0 app"}},
        {"a frame type this walk does not know stops it, after what it read",
         {0x0a, 0x00, 0x02, 'o', 'k', 0x21, 0x00},
         quic_frame_error::unknown_frame,
         {}},
        {"a CRYPTO length past the packet", {0x06, 0x00, 0x05, 'a'}, quic_frame_error::truncated, {}},
        {"an ACK's range count past the packet", {0x02, 0x00, 0x00, 0x3f, 0x00, 0x01}, quic_frame_error::truncated, {}},
        {"a connection ID of 21 bytes", {0x18, 0x01, 0x00, 21}, quic_frame_error::invalid_field, {}},
        {"a stream offset past 2^62",
         {0x0e, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'x'},
         quic_frame_error::invalid_field,
         {}},
    };
    for (const walk_case &c : cases) {
        recorder r;
        EXPECT_EQ(c.error, walk_quic_frames(byte_view{c.plaintext.data(), c.plaintext.size()}, r)) << c.what;
        std::vector<std::string> expected = c.seen;
        if (c.error == quic_frame_error::unknown_frame) expected = {"stream 0 0 ok"};
        EXPECT_EQ(expected, r.seen) << c.what;
    }
}

}  // namespace
