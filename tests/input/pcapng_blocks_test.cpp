// The pcapng blocks read past libpcap's one link type: an interface's time
// resolution and offset, and the packet blocks' lengths against their block.
#include "input/pcapng_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void put32(std::vector<uint8_t> &out, uint32_t value, bool big_endian) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(value >> (big_endian ? 24 - 8 * i : 8 * i)));
}

void put16(std::vector<uint8_t> &out, uint16_t value, bool big_endian) {
    out.push_back(uint8_t(big_endian ? value >> 8 : value));
    out.push_back(uint8_t(big_endian ? value : value >> 8));
}

// A whole block of the body given, padded, with its two lengths.
std::vector<uint8_t> block_of(uint32_t type, std::vector<uint8_t> body, bool big_endian) {
    while (body.size() % 4) body.push_back(0);
    std::vector<uint8_t> out;
    put32(out, type, big_endian);
    put32(out, uint32_t(body.size() + 12), big_endian);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, uint32_t(body.size() + 12), big_endian);
    return out;
}

std::vector<uint8_t> interface_body(uint16_t link_type, uint32_t snaplen, int resolution, int64_t offset,
                                    bool big_endian) {
    std::vector<uint8_t> body;
    put16(body, link_type, big_endian);
    put16(body, 0, big_endian);
    put32(body, snaplen, big_endian);
    if (resolution >= 0) {
        put16(body, 9, big_endian);
        put16(body, 1, big_endian);
        body.insert(body.end(), {uint8_t(resolution), 0, 0, 0});
    }
    if (offset != 0) {
        put16(body, 14, big_endian);
        put16(body, 8, big_endian);
        const uint64_t value = uint64_t(offset);
        put32(body, uint32_t(big_endian ? value >> 32 : value), big_endian);
        put32(body, uint32_t(big_endian ? value : value >> 32), big_endian);
    }
    put16(body, 0, big_endian);
    put16(body, 0, big_endian);
    return body;
}

TEST(pcapng_blocks, an_interface_gives_its_time_units_in_either_byte_order) {
    const struct {
        int resolution;  // -1: no option
        int64_t units_per_second;
    } cases[] = {{-1, 1000000},
                 {6, 1000000},
                 {9, 1000000000},
                 {0, 1},
                 {18, 1000000000000000000},
                 {0x80 | 20, 1 << 20},
                 {0x80 | 62, int64_t(1) << 62}};
    for (bool big_endian : {false, true})
        for (const auto &c : cases) {
            const std::vector<uint8_t> block =
                block_of(1, interface_body(101, 96, c.resolution, 0, big_endian), big_endian);
            pcapng_interface interface;
            std::string why;
            ASSERT_TRUE(read_interface_block(byte_view{block.data(), block.size()}, big_endian, &interface, &why))
                << c.resolution;
            EXPECT_EQ(interface.link_type, 101);
            EXPECT_EQ(interface.snaplen_bytes, 96u);
            EXPECT_EQ(interface.units_per_second, c.units_per_second) << c.resolution << " " << big_endian;
        }
}

TEST(pcapng_blocks, a_resolution_finer_than_64_bits_hold_is_refused) {
    for (int resolution : {19, 0x80 | 63, 0x7f}) {
        const std::vector<uint8_t> block = block_of(1, interface_body(1, 0, resolution, 0, false), false);
        pcapng_interface interface;
        std::string why;
        EXPECT_FALSE(read_interface_block(byte_view{block.data(), block.size()}, false, &interface, &why));
        EXPECT_NE(why.find("finer than any clock"), std::string::npos) << why;
    }
    const std::vector<uint8_t> too_short = block_of(1, {1, 0}, false);
    pcapng_interface interface;
    std::string why;
    EXPECT_FALSE(read_interface_block(byte_view{too_short.data(), too_short.size()}, false, &interface, &why));
}

// Units that do not divide a second's nanoseconds (binary ones, or finer
// than a nanosecond) still give the right time, and the offset is added.
TEST(pcapng_blocks, a_packets_time_comes_from_its_interfaces_units_and_offset) {
    const struct {
        int64_t units_per_second;
        int64_t offset_seconds;
        uint64_t timestamp;
        int64_t seconds;
        uint32_t nanoseconds;
    } cases[] = {
        {1000000, 0, 1500000000123456ull, 1500000000, 123456000},
        {1000000000, 100, 1500000000123456789ull, 1500000100, 123456789},
        {int64_t(1) << 20, 0, (uint64_t(7) << 20) + (1 << 19), 7, 500000000},
        {int64_t(1) << 30, 0, (uint64_t(3) << 30) + 1, 3, 0},  // 0.93 ns, cut to whole nanoseconds
        {1000000000000ll, -10, 20000000000001ull, 10, 0},
    };
    for (const auto &c : cases) {
        pcapng_interface interface;
        interface.units_per_second = c.units_per_second;
        interface.offset_seconds = c.offset_seconds;
        pcapng_packet packet;
        packet.timestamp = c.timestamp;
        const capture_frame frame = frame_of_packet(packet, interface);
        EXPECT_EQ(frame.time.seconds, c.seconds) << c.units_per_second;
        EXPECT_EQ(frame.time.nanoseconds, c.nanoseconds) << c.units_per_second;
    }
}

std::vector<uint8_t> enhanced_body(uint32_t interface_id, uint32_t caplen, uint32_t wirelen, size_t data_bytes) {
    std::vector<uint8_t> body;
    put32(body, interface_id, false);
    put32(body, 1, false);
    put32(body, 2, false);
    put32(body, caplen, false);
    put32(body, wirelen, false);
    body.insert(body.end(), data_bytes, 0xab);
    return body;
}

TEST(pcapng_blocks, packet_lengths_are_held_to_their_block) {
    const struct {
        const char *name;
        uint32_t type;
        std::vector<uint8_t> body;
        uint32_t snaplen;
        bool read;
        uint32_t caplen, wirelen, interface_id;
    } cases[] = {
        {"enhanced", 6, enhanced_body(3, 10, 60, 10), 0, true, 10, 60, 3},
        {"enhanced, captured length past the block", 6, enhanced_body(0, 200, 200, 10), 0, false, 0, 0, 0},
        {"enhanced, too short for its fields", 6, {1, 2, 3, 4}, 0, false, 0, 0, 0},
        {"simple, cut by the block", 3, {60, 0, 0, 0, 9, 9, 9, 9}, 0, true, 4, 60, 0},
        {"simple, cut by the snapshot length", 3, {60, 0, 0, 0, 9, 9, 9, 9}, 2, true, 2, 60, 0},
        {"simple, whole", 3, {2, 0, 0, 0, 9, 9, 0, 0}, 0, true, 2, 2, 0},
        {"obsolete", 2, {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, 0, true, 4, 4, 5},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> block = block_of(c.type, c.body, false);
        pcapng_packet packet;
        std::string why;
        EXPECT_TRUE(is_packet_block(c.type));
        const bool read =
            read_packet_block(byte_view{block.data(), block.size()}, c.type, false, c.snaplen, &packet, &why);
        EXPECT_EQ(read, c.read) << c.name << ": " << why;
        if (!read || !c.read) continue;
        EXPECT_EQ(packet.caplen, c.caplen) << c.name;
        EXPECT_EQ(packet.data.len, c.caplen) << c.name;
        EXPECT_EQ(packet.wirelen, c.wirelen) << c.name;
        EXPECT_EQ(packet.interface_id, c.interface_id) << c.name;
    }
    EXPECT_FALSE(is_packet_block(1));
    EXPECT_FALSE(is_packet_block(10));
}

}  // namespace
