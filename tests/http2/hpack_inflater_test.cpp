#include "http2/hpack_inflater.h"

#include <gtest/gtest.h>

#include "h2_test_frames.h"

namespace {

std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

test_fields as_pairs(const h2_header_list &list) {
    test_fields pairs;
    for (const h2_header_field &f : list.fields) pairs.emplace_back(f.name, f.value);
    return pairs;
}

struct rfc_block {
    const char *hex;
    test_fields fields;
};

// One decoder through a sequence of blocks, as RFC 7541 Appendix C
// decodes them: each block changes the table the next ones refer to.
void decode_sequence(hpack_inflater &inflater, const std::vector<rfc_block> &blocks) {
    for (const rfc_block &block : blocks) {
        SCOPED_TRACE(block.hex);
        h2_header_list list;
        std::string bytes = from_hex(block.hex);
        ASSERT_TRUE(inflater.feed(view_of(bytes), true, &list)) << inflater.failure();
        EXPECT_EQ(as_pairs(list), block.fields);
    }
}

const test_fields request_1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const test_fields request_2 = {{":method", "GET"},
                               {":scheme", "http"},
                               {":path", "/"},
                               {":authority", "www.example.com"},
                               {"cache-control", "no-cache"}};
const test_fields request_3 = {{":method", "GET"},
                               {":scheme", "https"},
                               {":path", "/index.html"},
                               {":authority", "www.example.com"},
                               {"custom-key", "custom-value"}};

TEST(hpack_rfc7541, c3_requests_without_huffman) {
    hpack_inflater inflater;
    decode_sequence(inflater,
                    {
                        {"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", request_1},
                        {"8286 84be 5808 6e6f 2d63 6163 6865", request_2},
                        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", request_3},
                    });
}

TEST(hpack_rfc7541, c4_requests_with_huffman) {
    hpack_inflater inflater;
    decode_sequence(inflater, {
                                  {"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", request_1},
                                  {"8286 84be 5886 a8eb 1064 9cbf", request_2},
                                  {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", request_3},
                              });
}

const char *const date_1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const char *const date_2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const char *const cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const test_fields response_1 = {
    {":status", "302"}, {"cache-control", "private"}, {"date", date_1}, {"location", "https://www.example.com"}};
const test_fields response_2 = {
    {":status", "307"}, {"cache-control", "private"}, {"date", date_1}, {"location", "https://www.example.com"}};
const test_fields response_3 = {{":status", "200"},
                                {"cache-control", "private"},
                                {"date", date_2},
                                {"location", "https://www.example.com"},
                                {"content-encoding", "gzip"},
                                {"set-cookie", cookie}};

// The examples use a 256-byte table, so the first block after the peer's
// SETTINGS lowered it must say so (RFC 7541 section 4.2): "3fe101" is the
// size update to 256. Entries are then evicted as the RFC's tables show.
TEST(hpack_rfc7541, c5_responses_without_huffman_evict_from_a_small_table) {
    hpack_inflater inflater;
    ASSERT_TRUE(inflater.set_table_limit(256));
    decode_sequence(
        inflater,
        {
            {"3fe101 4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a "
             "3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
             response_1},
            {"4803 3330 37c1 c0bf", response_2},
            {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
             "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
             "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
             response_3},
        });
}

TEST(hpack_rfc7541, c6_responses_with_huffman) {
    hpack_inflater inflater;
    ASSERT_TRUE(inflater.set_table_limit(256));
    decode_sequence(
        inflater,
        {
            {"3fe101 4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d "
             "29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
             response_1},
            {"4883 640e ffc1 c0bf", response_2},
            {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
             "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
             response_3},
        });
}

// A block arrives in HEADERS and CONTINUATION pieces cut anywhere, even
// inside a Huffman string: the decoder keeps its place between them.
TEST(hpack_inflater, a_block_fed_a_byte_at_a_time_decodes_the_same) {
    std::string bytes = from_hex("8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf");
    hpack_inflater whole, pieces;
    for (const char *before : {"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", "8286 84be 5886 a8eb 1064 9cbf"}) {
        h2_header_list ignored;
        ASSERT_TRUE(whole.feed(view_of(from_hex(before)), true, &ignored));
        ASSERT_TRUE(pieces.feed(view_of(from_hex(before)), true, &ignored));
    }
    h2_header_list expected, got;
    ASSERT_TRUE(whole.feed(view_of(bytes), true, &expected));
    for (size_t i = 0; i < bytes.size(); i++)
        ASSERT_TRUE(pieces.feed(view_of(bytes.substr(i, 1)), i + 1 == bytes.size(), &got)) << i;
    EXPECT_EQ(as_pairs(expected), request_3);
    EXPECT_EQ(as_pairs(got), as_pairs(expected));
}

TEST(hpack_inflater, a_failure_is_named_and_ends_decoding) {
    hpack_inflater inflater;
    h2_header_list list;
    // Index 62 is the first dynamic entry, and the table is empty.
    EXPECT_FALSE(inflater.feed(view_of(from_hex("be")), true, &list));
    EXPECT_NE(inflater.failure(), nullptr);
    EXPECT_FALSE(inflater.feed(view_of(from_hex("82")), true, &list));
    EXPECT_FALSE(inflater.set_table_limit(4096));
}

// A peer that announces a huge table still gets at most
// hpack_max_table_bytes: an encoder that grows past it fails decoding.
TEST(hpack_inflater, a_table_larger_than_the_bound_is_refused) {
    hpack_inflater inflater;
    ASSERT_TRUE(inflater.set_table_limit(UINT32_MAX));
    h2_header_list list;
    // Size update to 2^21 (above the 1 MiB bound): 3f, then 2^21 - 31 in 7-bit groups.
    uint32_t left = (1u << 21) - 31;
    std::string update = "\x3f";
    while (left >= 128) {
        update.push_back(char(0x80 | (left & 0x7f)));
        left >>= 7;
    }
    update.push_back(char(left));
    EXPECT_FALSE(inflater.feed(view_of(update + "\x82"), true, &list));
}

TEST(hpack_inflater, fields_past_the_kept_bound_are_decoded_but_dropped) {
    hpack_encoder encoder;
    const std::string big(60000, 'v');
    test_fields fields;
    for (int i = 0; i < 6; i++) fields.emplace_back("x-field-" + std::to_string(i), big);
    fields.emplace_back(":status", "200");
    std::string block = encoder.block(fields);
    hpack_inflater inflater;
    h2_header_list list;
    ASSERT_TRUE(inflater.feed(view_of(block), true, &list)) << inflater.failure();
    EXPECT_TRUE(list.capped);
    EXPECT_LE(list.kept_bytes, hpack_max_kept_block_bytes);
    EXPECT_EQ(list.fields.size(), 4u);
    // The next block still decodes: the table followed every field.
    h2_header_list next;
    ASSERT_TRUE(inflater.feed(view_of(encoder.block({{":status", "204"}})), true, &next));
    EXPECT_EQ(as_pairs(next), (test_fields{{":status", "204"}}));
}

}  // namespace

namespace {

// An HPACK bomb: one large entry in the dynamic table, then a block of
// 100,000 one-byte references to it (6 GB if each were kept): the fields
// past the kept bound cost no copy, and the block decodes.
TEST(hpack_inflater_hostile, references_to_a_large_entry_are_not_copied_past_the_bound) {
    hpack_inflater inflater;
    ASSERT_TRUE(inflater.set_table_limit(hpack_max_table_bytes));
    const std::string value(60000, 'v');
    // Size update to 1 MiB, then a literal with incremental indexing, new name.
    uint32_t left = hpack_max_table_bytes - 31;
    std::string first = "\x3f";
    while (left >= 128) {
        first.push_back(char(0x80 | (left & 0x7f)));
        left >>= 7;
    }
    first.push_back(char(left));
    first += std::string("\x40\x06x-bomb", 8);
    // The value's length in 7-bit groups: 127 then the rest.
    first.push_back('\x7f');
    for (left = uint32_t(value.size()) - 127; left >= 128; left >>= 7) first.push_back(char(0x80 | (left & 0x7f)));
    first.push_back(char(left));
    first += value;
    h2_header_list list;
    ASSERT_TRUE(inflater.feed(view_of(first), true, &list)) << inflater.failure();
    ASSERT_EQ(list.fields.size(), 1u);
    h2_header_list bomb;
    ASSERT_TRUE(inflater.feed(view_of(std::string(100000, '\xbe')), true, &bomb)) << inflater.failure();
    EXPECT_TRUE(bomb.capped);
    EXPECT_EQ(bomb.fields.size(), hpack_max_kept_block_bytes / (6 + value.size()));
}

}  // namespace
