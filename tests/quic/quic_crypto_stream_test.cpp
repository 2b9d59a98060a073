// CRYPTO frames joined at their offsets into handshake messages, in any
// order and repeated, and the bound on what one direction may hold.
#include "quic/quic_crypto_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Two handshake messages: type 1 of 5 bytes, type 2 of 3.
const bytes two_messages{0x01, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0x02, 0, 0, 3, 'a', 'b', 'c'};

byte_view part(size_t from, size_t to) { return byte_view{two_messages.data() + from, to - from}; }

TEST(quic_crypto_stream, joins_frames_out_of_order_and_repeated) {
    quic_crypto_stream stream;
    tls_handshake_message message;
    stream.add(9, part(9, 16));
    EXPECT_FALSE(stream.next_message(&message));  // a hole before it
    stream.add(0, part(0, 6));
    EXPECT_FALSE(stream.next_message(&message));  // the first message is not whole
    stream.add(4, part(4, 9));                    // overlaps what came before
    ASSERT_TRUE(stream.next_message(&message));
    EXPECT_EQ(1, message.type);
    EXPECT_EQ(5u, message.body.len);
    ASSERT_TRUE(stream.next_message(&message));
    EXPECT_EQ(2, message.type);
    EXPECT_EQ(std::string("abc"), std::string(message.body.data, message.body.data + 3));
    EXPECT_FALSE(stream.next_message(&message));
    EXPECT_EQ(0u, stream.dropped_bytes);
}

TEST(quic_crypto_stream, bytes_past_the_bound_are_counted_not_kept) {
    quic_crypto_stream stream;
    const bytes data(100, 0);
    stream.add(quic_crypto_max_bytes - 10, byte_view{data.data(), data.size()});
    stream.add(uint64_t(1) << 40, byte_view{data.data(), data.size()});
    EXPECT_EQ(90u + 100u, stream.dropped_bytes);
}

TEST(quic_crypto_stream, a_message_too_long_stops_it) {
    quic_crypto_stream stream;
    const bytes huge{0x0b, 0xff, 0xff, 0xff};
    stream.add(0, byte_view{huge.data(), huge.size()});
    tls_handshake_message message;
    EXPECT_FALSE(stream.next_message(&message));
    EXPECT_EQ(tls_parse_error::message_too_long, stream.error);
}

}  // namespace
