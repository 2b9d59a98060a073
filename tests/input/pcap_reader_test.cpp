// The libpcap adapter: times handed on at the file's own precision, a cut
// file's records up to the cut and its reason, a stop from break_loop,
// refusals worded with the file's name, and compressed files read by
// content.
#include "input/pcap_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "test_util.h"

namespace {

struct seen_frame {
    int64_t sec;
    uint32_t nsec;
    uint32_t caplen, wirelen;
    bytes data;
};

struct collector : frame_receiver {
    std::vector<seen_frame> frames;
    capture_input *stop_after_first = nullptr;
    unsigned waits = 0;

    void take_frame(const capture_frame &frame) override {
        frames.push_back({frame.time.seconds, frame.time.nanoseconds, frame.caplen, frame.wirelen,
                          bytes(frame.bytes, frame.bytes + frame.caplen)});
        if (stop_after_first) stop_after_first->break_loop();
    }
    void input_waits() override { waits++; }
};

// The nanosecond variant of a classic capture: only the magic differs.
bytes with_nanosecond_magic(bytes capture) {
    for (size_t i = 0; i < 4; i++) {
        if (capture[i] == 0xC3) capture[i] = 0x3C;
        if (capture[i] == 0xD4) capture[i] = 0x4D;
    }
    return capture;
}

std::unique_ptr<capture_input> open_bytes(const bytes &capture, std::string *error) {
    FILE *stream = fmemopen(const_cast<uint8_t *>(capture.data()), capture.size(), "rb");
    return open_pcap_stream(stream, "memory", error);
}

const std::vector<capture_record> two_records = {
    {1700000000, 999999, bytes(60, 0xAB), 1514},
    {1700000001, 1, bytes(20, 0xCD), 0},
};

TEST(PcapReader, TimesAtTheFilesPrecision) {
    struct {
        const char *name;
        bool nanosecond, swapped;
        uint32_t expected_nsec[2];
    } cases[] = {
        {"microseconds", false, false, {999999000, 1000}},
        {"microseconds, swapped", false, true, {999999000, 1000}},
        {"nanoseconds", true, false, {999999, 1}},
        {"nanoseconds, swapped", true, true, {999999, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes capture = make_pcap(1, two_records, c.swapped);
        if (c.nanosecond) capture = with_nanosecond_magic(capture);
        std::string error;
        std::unique_ptr<capture_input> input = open_bytes(capture, &error);
        ASSERT_TRUE(input) << error;
        EXPECT_EQ(1, input->datalink());
        collector seen;
        EXPECT_EQ(read_outcome::finished, input->read_some(seen, &error));
        ASSERT_EQ(2u, seen.frames.size());
        EXPECT_EQ(1700000000, seen.frames[0].sec);
        EXPECT_EQ(c.expected_nsec[0], seen.frames[0].nsec);
        EXPECT_EQ(1700000001, seen.frames[1].sec);
        EXPECT_EQ(c.expected_nsec[1], seen.frames[1].nsec);
        EXPECT_EQ(60u, seen.frames[0].caplen);
        EXPECT_EQ(1514u, seen.frames[0].wirelen);
        EXPECT_TRUE(seen.frames[1].data == bytes(20, 0xCD));
    }
}

TEST(PcapReader, CutFileDeliversWhatCameBefore) {
    bytes capture = make_pcap(1, two_records);
    capture.resize(capture.size() - 5);
    std::string error;
    std::unique_ptr<capture_input> input = open_bytes(capture, &error);
    ASSERT_TRUE(input) << error;
    collector seen;
    EXPECT_EQ(read_outcome::damaged, input->read_some(seen, &error));
    EXPECT_EQ(1u, seen.frames.size());
    EXPECT_EQ("truncated dump file; tried to read 20 captured bytes, only got 15", error);
}

TEST(PcapReader, BreakLoopStops) {
    std::string error;
    std::unique_ptr<capture_input> input = open_bytes(make_pcap(1, two_records), &error);
    ASSERT_TRUE(input) << error;
    collector seen;
    seen.stop_after_first = input.get();
    EXPECT_EQ(read_outcome::stopped, input->read_some(seen, &error));
    EXPECT_EQ(1u, seen.frames.size());
}

TEST(PcapReader, RefusalsNameTheFile) {
    std::string error;
    EXPECT_FALSE(open_bytes(bytes(24, 0x11), &error));
    EXPECT_EQ("memory: not a capture libpcap can read: unknown file format", error);
    EXPECT_FALSE(open_pcap_file("/nonexistent/x.pcap", &error));
    EXPECT_EQ("/nonexistent/x.pcap: No such file or directory", error);
}

TEST(PcapReader, FilterOnAFile) {
    std::string error;
    std::unique_ptr<capture_input> input = open_bytes(make_pcap(1, two_records), &error);
    ASSERT_TRUE(input) << error;
    EXPECT_FALSE(input->set_filter("port", &error));
    EXPECT_EQ("filter expression 'port' on memory: can't parse filter expression: syntax error", error);
    // Neither frame is TCP: a filter that compiles lets none through.
    ASSERT_TRUE(input->set_filter("tcp", &error)) << error;
    collector seen;
    EXPECT_EQ(read_outcome::finished, input->read_some(seen, &error));
    EXPECT_EQ(0u, seen.frames.size());
}

TEST(PcapReader, GzipFileReadByContent) {
    scratch_dir dir;
    bytes capture = make_pcap(1, two_records);
    std::string path = dir.file("capture.bin");  // no telling suffix
    gzFile out = gzopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    gzwrite(out, capture.data(), unsigned(capture.size()));
    gzclose(out);
    std::string error;
    std::unique_ptr<capture_input> input = open_pcap_file(path, &error);
    ASSERT_TRUE(input) << error;
    collector seen;
    EXPECT_EQ(read_outcome::finished, input->read_some(seen, &error));
    EXPECT_EQ(2u, seen.frames.size());
    EXPECT_GT(input->source_bytes_read(), 0u);
}

}  // namespace
