// The savefile headers the capture stream walks: magic, file header facts,
// what makes a record header damaged or plausible, pcapng block headers in
// both orders, and a Decryption Secrets Block's content.
#include "input/capture_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "input/embedded_secrets_listener.h"
#include "test_util.h"

namespace {

byte_view view(const bytes &b) { return byte_view{b.data(), b.size()}; }

bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(capture_headers, the_magic_names_the_format) {
    struct {
        bytes head;
        capture_format expected;
    } cases[] = {
        {le32(0xA1B2C3D4), capture_format::pcap},    {be32(0xA1B2C3D4), capture_format::pcap},
        {le32(0xA1B23C4D), capture_format::pcap},    {be32(0x0A0D0D0A), capture_format::pcapng},
        {be32(0x1F8B0800), capture_format::unknown}, {bytes{0xD4, 0xC3, 0xB2}, capture_format::unknown},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, format_of_magic(view(c.head)));
}

TEST(capture_headers, file_header_facts_in_either_order) {
    pcap_file_facts facts;
    bytes little = cat({le32(0xA1B23C4D), bytes{2, 0, 4, 0}, le32(0), le32(0), le32(96), le32(1)});
    ASSERT_TRUE(read_pcap_file_header(view(little), &facts));
    EXPECT_FALSE(facts.big_endian);
    EXPECT_EQ(1000000000u, facts.fraction_units);
    EXPECT_EQ(96u, facts.snaplen_bytes);
    // A snapshot length of 0 or past any reader's bounds nothing.
    bytes big = cat({be32(0xA1B2C3D4), bytes{0, 2, 0, 4}, be32(0), be32(0), be32(0), be32(1)});
    ASSERT_TRUE(read_pcap_file_header(view(big), &facts));
    EXPECT_TRUE(facts.big_endian);
    EXPECT_EQ(1000000u, facts.fraction_units);
    EXPECT_EQ(largest_record_bytes, facts.snaplen_bytes);
    EXPECT_FALSE(read_pcap_file_header(view(bytes(24, 0)), &facts));
    EXPECT_FALSE(read_pcap_file_header(view(bytes(little.begin(), little.begin() + 23)), &facts));
}

TEST(capture_headers, damaged_and_plausible_record_headers) {
    pcap_file_facts facts;
    facts.snaplen_bytes = 1514;
    const int64_t previous = 1700000000;
    struct {
        const char *what;
        pcap_record_header record;
        bool damaged, plausible;
    } cases[] = {
        {"a frame", {1700000001, 5, 60, 60}, false, true},
        {"cut by the snapshot length", {1700000001, 5, 1514, 9000}, false, true},
        {"longer than the snapshot length", {1700000001, 5, 1515, 1515}, false, false},
        {"longer than any capture", {1700000001, 5, 300000, 300000}, true, false},
        {"more captured than sent", {1700000001, 5, 61, 60}, false, false},
        {"zeros", {0, 0, 0, 0}, false, false},
        {"a second's fraction of a second", {1700000001, 1000000, 60, 60}, false, false},
        {"two days later", {1700000000 + 2 * 86400, 5, 60, 60}, false, false},
        {"a day earlier", {1700000000 - 86400, 5, 60, 60}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.damaged, record_header_damaged(c.record));
        EXPECT_EQ(c.plausible, record_header_plausible(c.record, facts, previous));
    }
    // The first record of a file has no time to be near.
    EXPECT_TRUE(record_header_plausible({5, 5, 60, 60}, facts, -1));
}

TEST(capture_headers, pcapng_block_headers_take_the_section_order) {
    pcapng_block_header block;
    bytes big_section = cat({be32(0x0A0D0D0A), be32(28), be32(0x1A2B3C4D)});
    ASSERT_TRUE(read_pcapng_block_header(view(big_section), false, &block));
    EXPECT_EQ(pcapng_section_header_type, block.type);
    EXPECT_TRUE(block.big_endian);
    EXPECT_EQ(28u, block.total_length);
    bytes little_section = cat({be32(0x0A0D0D0A), le32(28), le32(0x1A2B3C4D)});
    ASSERT_TRUE(read_pcapng_block_header(view(little_section), true, &block));
    EXPECT_FALSE(block.big_endian);
    EXPECT_EQ(28u, block.total_length);
    // A section header needs its magic; a wrong one is no section.
    EXPECT_FALSE(read_pcapng_block_header(view(bytes(big_section.begin(), big_section.begin() + 8)), false, &block));
    EXPECT_FALSE(read_pcapng_block_header(view(cat({be32(0x0A0D0D0A), be32(28), be32(0)})), false, &block));
    bytes secrets = cat({le32(0x0000000A), le32(40)});
    ASSERT_TRUE(read_pcapng_block_header(view(secrets), false, &block));
    EXPECT_EQ(pcapng_decryption_secrets_type, block.type);
    EXPECT_EQ(40u, block.total_length);
    for (uint32_t length : {0u, 8u, 13u, pcapng_largest_block_bytes + 4})
        EXPECT_FALSE(pcapng_block_length_sane(length));
    for (uint32_t length : {12u, 40u, pcapng_largest_block_bytes}) EXPECT_TRUE(pcapng_block_length_sane(length));
}

TEST(capture_headers, decryption_secrets_within_their_block) {
    const std::string keys = "CLIENT_RANDOM ab cd\n";  // 20 bytes
    bytes block = cat({be32(0x0A), be32(40), be32(secrets_type_tls_key_log), be32(uint32_t(keys.size())),
                       bytes(keys.begin(), keys.end()), be32(40)});
    decryption_secrets found;
    std::string why;
    ASSERT_TRUE(read_decryption_secrets(view(block), true, &found, &why));
    EXPECT_EQ(secrets_type_tls_key_log, found.secrets_type);
    EXPECT_EQ(keys, std::string(found.data.data, found.data.data + found.data.len));
    // A secrets length past the block is refused, not read, and the reason
    // names both lengths.
    bytes lying = block;
    lying[15] = 21;
    EXPECT_FALSE(read_decryption_secrets(view(lying), true, &found, &why));
    EXPECT_EQ("its secrets length of 21 bytes runs past the 20 bytes the block has for them", why);
    EXPECT_FALSE(read_decryption_secrets(view(bytes(block.begin(), block.begin() + 19)), true, &found, &why));
    EXPECT_EQ("a block of 19 bytes is too short for its fields", why);
}

}  // namespace
