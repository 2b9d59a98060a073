// Long headers of v1 and v2 read field by field, every cut of a header a
// named error, and RFC 9000's variable-length integers.
#include "quic/quic_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

byte_view view(const bytes &b) { return byte_view{b.data(), b.size()}; }

// A long header: first byte, version, IDs, then (Initial) a token, the
// Length and payload bytes of that length, then what follows it.
bytes long_header(uint8_t first, uint32_t version, bytes dcid, bytes scid, bool initial, size_t payload, size_t after) {
    bytes b{first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
    b.push_back(uint8_t(dcid.size()));
    b.insert(b.end(), dcid.begin(), dcid.end());
    b.push_back(uint8_t(scid.size()));
    b.insert(b.end(), scid.begin(), scid.end());
    if (initial) b.insert(b.end(), {0x02, 0xaa, 0xbb});  // a 2-byte token
    b.push_back(uint8_t(0x40 | (payload >> 8)));         // a 2-byte Length
    b.push_back(uint8_t(payload));
    b.insert(b.end(), payload + after, 0x5c);
    return b;
}

TEST(quic_long_header, types_by_version) {
    struct type_case {
        uint8_t first;
        uint32_t version;
        quic_packet_type type;
    };
    // RFC 9000 section 17.2 and RFC 9369 section 3.2: v2 turns the type bits around.
    const type_case cases[] = {
        {0xc0, quic_version_1, quic_packet_type::initial},   {0xd0, quic_version_1, quic_packet_type::zero_rtt},
        {0xe0, quic_version_1, quic_packet_type::handshake}, {0xd0, quic_version_2, quic_packet_type::initial},
        {0xe0, quic_version_2, quic_packet_type::zero_rtt},  {0xf0, quic_version_2, quic_packet_type::handshake},
    };
    for (const type_case &c : cases) {
        const bool initial = c.type == quic_packet_type::initial;
        bytes b = long_header(c.first, c.version, {1, 2, 3, 4}, {9, 8}, initial, 40, 7);
        quic_long_header h;
        ASSERT_EQ(quic_header_error::none, parse_quic_long_header(view(b), &h)) << int(c.first);
        EXPECT_EQ(c.type, h.type) << int(c.first);
        EXPECT_EQ(c.version, h.version);
        EXPECT_EQ("01020304", quic_cid_hex(h.dcid));
        EXPECT_EQ("0908", quic_cid_hex(h.scid));
        EXPECT_EQ(initial ? 2u : 0u, h.token.len);
        // The packet ends at its Length; the 7 bytes after are the next one's.
        EXPECT_EQ(b.size() - 7, h.packet_bytes);
        EXPECT_EQ(h.packet_bytes - 40, h.pn_offset);
    }
}

TEST(quic_long_header, greased_fixed_bit_is_read) {
    // RFC 9287: the fixed bit clear, as a peer that allows it is sent.
    bytes b = long_header(0x80, quic_version_1, {1, 2, 3, 4}, {}, true, 30, 0);
    quic_long_header h;
    EXPECT_EQ(quic_header_error::none, parse_quic_long_header(view(b), &h));
    EXPECT_EQ(quic_packet_type::initial, h.type);
}

TEST(quic_long_header, every_cut_is_an_error_and_never_a_read_past_the_end) {
    bytes whole = long_header(0xc3, quic_version_1, {1, 2, 3, 4, 5, 6, 7, 8}, {9}, true, 64, 0);
    quic_long_header h;
    for (size_t len = 0; len < whole.size(); len++) {
        bytes cut(whole.begin(), whole.begin() + len);
        quic_header_error error = parse_quic_long_header(view(cut), &h);
        EXPECT_NE(quic_header_error::none, error) << len;
        EXPECT_TRUE(error == quic_header_error::truncated || error == quic_header_error::length_past_end ||
                    error == quic_header_error::not_quic)
            << len << " " << quic_header_error_name(error);
    }
}

TEST(quic_long_header, refusals) {
    struct refusal_case {
        const char *what;
        bytes packet;
        quic_header_error error;
    };
    bytes long_cid = long_header(0xc0, quic_version_1, bytes(21, 1), {}, true, 30, 0);
    bytes past = long_header(0xc0, quic_version_1, {1}, {}, true, 30, 0);
    past.resize(past.size() - 1);
    const refusal_case cases[] = {
        {"short header", {0x40, 1, 2, 3}, quic_header_error::not_quic},
        {"empty", {}, quic_header_error::not_quic},
        {"ID of 21 bytes in v1", long_cid, quic_header_error::cid_too_long},
        {"Length past the datagram", past, quic_header_error::length_past_end},
        {"other version", long_header(0xc0, 0xff00001d, {1}, {2}, true, 30, 0), quic_header_error::unknown_version},
    };
    for (const refusal_case &c : cases) {
        quic_long_header h;
        EXPECT_EQ(c.error, parse_quic_long_header(view(c.packet), &h)) << c.what;
    }
}

TEST(quic_long_header, version_negotiation_and_retry_run_to_the_end) {
    bytes negotiation{0x80, 0, 0, 0, 0, 1, 7, 2, 8, 9, 0, 0, 0, 1, 0x6b, 0x33, 0x43, 0xcf};
    quic_long_header h;
    ASSERT_EQ(quic_header_error::none, parse_quic_long_header(view(negotiation), &h));
    EXPECT_EQ(quic_packet_type::version_negotiation, h.type);
    EXPECT_EQ(negotiation.size(), h.packet_bytes);
    bytes retry{0xf0, 0, 0, 0, 1, 1, 7, 2, 8, 9, 't', 'o', 'k', 'e', 'n'};
    ASSERT_EQ(quic_header_error::none, parse_quic_long_header(view(retry), &h));
    EXPECT_EQ(quic_packet_type::retry, h.type);
    EXPECT_EQ("0809", quic_cid_hex(h.scid));
    EXPECT_EQ(retry.size(), h.packet_bytes);
}

TEST(quic_varint, rfc9000_examples_and_cuts) {
    struct varint_case {
        bytes encoded;
        uint64_t value;
    };
    // RFC 9000 appendix A.1.
    const varint_case cases[] = {
        {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
        {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
        {{0x7b, 0xbd}, 15293},
        {{0x25}, 37},
        {{0x40, 0x25}, 37},
    };
    for (const varint_case &c : cases) {
        uint64_t value = 0;
        size_t used = 0;
        ASSERT_TRUE(read_quic_varint(view(c.encoded), 0, &value, &used));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.encoded.size(), used);
        bytes cut(c.encoded.begin(), c.encoded.end() - 1);
        EXPECT_FALSE(read_quic_varint(view(cut), 0, &value, &used));
    }
}

}  // namespace
