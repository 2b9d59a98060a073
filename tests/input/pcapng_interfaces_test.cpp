// The pcapng reader for files whose interfaces have different link types:
// each packet under its own interface's link type and time resolution, a
// change of link type handed back to the loop before the packet, filters
// compiled for each link type, and damage said.
#include "input/pcapng_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

std::string block(uint32_t type, const std::string &body) {
    std::string padded = body + std::string((4 - body.size() % 4) % 4, '\0');
    const uint32_t total = uint32_t(padded.size() + 12);
    return le32(type) + le32(total) + padded + le32(total);
}

std::string section() { return block(0x0A0D0D0A, le32(0x1A2B3C4D) + le16(1) + le16(0) + std::string(8, '\xff')); }

// An interface of link_type whose times count 10^-digits seconds.
std::string interface(uint16_t link_type, uint8_t digits) {
    return block(1, le16(link_type) + le16(0) + le32(262144) + le16(9) + le16(1) + std::string(1, char(digits)) +
                        std::string(3, '\0') + le32(0));
}

std::string packet(uint32_t interface, uint64_t units, const std::string &data) {
    return block(6, le32(interface) + le32(uint32_t(units >> 32)) + le32(uint32_t(units)) + le32(data.size()) +
                        le32(data.size() + 5) + data);
}

struct seen {
    int link_type;
    int64_t sec;
    uint32_t nsec;
    uint32_t caplen, wirelen;
    std::string data;
};

struct recorder : frame_receiver {
    const capture_input *input = nullptr;
    std::vector<seen> frames;
    void take_frame(const capture_frame &f) override {
        frames.push_back({input->datalink(), f.time.seconds, f.time.nanoseconds, f.caplen, f.wirelen,
                          std::string(reinterpret_cast<const char *>(f.bytes), f.caplen)});
    }
    void input_waits() override {}
};

// Reads the whole input as the loop does: each `more` a change of link type.
std::vector<seen> read_all(capture_input &input, std::vector<int> *link_types, read_outcome *last) {
    recorder r;
    r.input = &input;
    std::string error;
    link_types->push_back(input.datalink());
    while ((*last = input.read_some(r, &error)) == read_outcome::more) link_types->push_back(input.datalink());
    return r.frames;
}

TEST(pcapng_interfaces, each_packet_goes_under_its_interfaces_link_type_and_resolution) {
    scratch_dir dir;
    // Ethernet in microseconds, raw IP in nanoseconds, interleaved.
    const std::string file = section() + interface(1, 6) + interface(101, 9) + packet(0, 1000000500000ull, "eth-1") +
                             packet(1, 2000000000000000007ull, "raw-1") + packet(1, 2000000001000000000ull, "raw-2") +
                             packet(0, 1000001000000ull, "eth-2");
    ASSERT_TRUE(write_file(dir.file("mixed.pcapng"), file));
    std::string error;
    std::unique_ptr<capture_input> input = open_pcapng_per_interface(dir.file("mixed.pcapng"), {}, &error);
    ASSERT_TRUE(input) << error;
    ASSERT_TRUE(input->set_filter("", &error));
    std::vector<int> link_types;
    read_outcome last;
    const std::vector<seen> frames = read_all(*input, &link_types, &last);
    EXPECT_EQ(last, read_outcome::finished);
    EXPECT_EQ(link_types, (std::vector<int>{1, 101, 1}));
    ASSERT_EQ(frames.size(), 4u);
    const seen expected[] = {
        {1, 1000000, 500000000, 5, 10, "eth-1"},
        {101, 2000000000, 7, 5, 10, "raw-1"},
        {101, 2000000001, 0, 5, 10, "raw-2"},
        {1, 1000001, 0, 5, 10, "eth-2"},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].link_type, expected[i].link_type);
        EXPECT_EQ(frames[i].sec, expected[i].sec);
        EXPECT_EQ(frames[i].nsec, expected[i].nsec);
        EXPECT_EQ(frames[i].caplen, expected[i].caplen);
        EXPECT_EQ(frames[i].wirelen, expected[i].wirelen);
        EXPECT_EQ(frames[i].data, expected[i].data);
    }
}

TEST(pcapng_interfaces, a_filter_is_compiled_for_each_link_type) {
    scratch_dir dir;
    // A TCP segment from port 1234, as an Ethernet frame and as a raw IPv4 datagram.
    const std::string ip =
        std::string("\x45\x00\x00\x28\x00\x01\x00\x00\x40\x06\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 20) +
        std::string("\x04\xd2\x1f\x90", 4) + std::string(16, '\0');
    const std::string ethernet = std::string(12, '\x02') + std::string("\x08\x00", 2) + ip;
    const std::string file = section() + interface(1, 6) + interface(101, 6) + packet(0, 1, ethernet) +
                             packet(1, 2, ip) + packet(0, 3, std::string(14, '\0'));
    ASSERT_TRUE(write_file(dir.file("f.pcapng"), file));
    std::string error;
    std::unique_ptr<capture_input> input = open_pcapng_per_interface(dir.file("f.pcapng"), {}, &error);
    ASSERT_TRUE(input) << error;
    ASSERT_TRUE(input->set_filter("tcp port 1234", &error)) << error;
    std::vector<int> link_types;
    read_outcome last;
    const std::vector<seen> frames = read_all(*input, &link_types, &last);
    EXPECT_EQ(last, read_outcome::finished);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, ethernet);
    EXPECT_EQ(frames[1].data, ip);
    std::unique_ptr<capture_input> again = open_pcapng_per_interface(dir.file("f.pcapng"), {}, &error);
    EXPECT_FALSE(again->set_filter("no such thing", &error));
    EXPECT_NE(error.find("filter expression 'no such thing'"), std::string::npos) << error;
}

TEST(pcapng_interfaces, damage_and_files_without_interfaces_are_said) {
    scratch_dir dir;
    const std::string good = section() + interface(1, 6) + packet(0, 1, "one");
    const std::string second = packet(0, 2, "two");
    struct {
        const char *what;
        std::string bytes;
        bool opens;
        read_outcome outcome;
        size_t frames;
    } cases[] = {
        {"cut inside the second packet", good + second.substr(0, second.size() - 3), true, read_outcome::damaged, 1},
        {"a block length no tool writes", good + le32(6) + le32(7) + "xxxx", true, read_outcome::damaged, 1},
        {"no interface", section() + section(), false, read_outcome::finished, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(dir.file("d.pcapng"), c.bytes));
        std::string error;
        std::unique_ptr<capture_input> input = open_pcapng_per_interface(dir.file("d.pcapng"), {}, &error);
        ASSERT_EQ(bool(input), c.opens) << error;
        if (!input) {
            EXPECT_EQ(error, dir.file("d.pcapng") + ": no interface in the file");
            continue;
        }
        recorder r;
        r.input = input.get();
        EXPECT_EQ(input->read_some(r, &error), c.outcome);
        EXPECT_EQ(r.frames.size(), c.frames);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
