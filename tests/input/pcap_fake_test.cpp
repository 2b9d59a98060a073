// The capture file reader: both byte orders, refused headers, cut files,
// record sizes against the packet buffer, the packet loop's counts, and the
// libpcap-shaped entry points that only refuse.
#include "input/pcap_fake.h"

#include "input/capture_stream.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "debug_level_guard.h"
#include "test_util.h"

using namespace pcap_fake;
using testing::HasSubstr;

namespace {

constexpr uint32_t linktype_ethernet = 1;

// What one callback saw.
struct seen_record {
    long long tv_sec;
    long tv_usec;
    uint32_t caplen;
    uint32_t len;
    bytes data;
    bool operator==(const seen_record &o) const {
        return tv_sec == o.tv_sec && tv_usec == o.tv_usec && caplen == o.caplen && len == o.len && data == o.data;
    }
};

// The callback's user data: what it saw, and a handle to stop after the
// first record when one is given.
struct recorder {
    std::vector<seen_record> seen;
    pcap_t *break_after_each = nullptr;
};

void collect(uint8_t *user, const pcap_pkthdr *h, const uint8_t *bytes_read) {
    recorder *r = reinterpret_cast<recorder *>(user);
    r->seen.push_back(seen_record{(long long)h->ts.tv_sec, (long)h->ts.tv_usec, h->caplen, h->len,
                                  bytes(bytes_read, bytes_read + h->caplen)});
    if (r->break_after_each) pcap_break_loop(r->break_after_each);
}

std::vector<seen_record> loop_over(pcap_t *handle, int cnt) {
    recorder r;
    EXPECT_EQ(0, pcap_loop(handle, cnt, collect, reinterpret_cast<uint8_t *>(&r)));
    return r.seen;
}

// A capture written to a scratch file and opened by name.
class capture_file {
public:
    explicit capture_file(const bytes &contents) : path(dir.file("input.pcap")) {
        // As a string: an empty vector's data() may be null, which fwrite must not get.
        write_file(path, std::string(contents.begin(), contents.end()));
        handle = pcap_open_offline(path.c_str(), errbuf);
    }
    ~capture_file() { pcap_close(handle); }
    std::vector<seen_record> loop(int cnt = -1) { return loop_over(handle, cnt); }

    scratch_dir dir;
    std::string path;
    char errbuf[256] = "";
    pcap_t *handle = nullptr;
};

bytes filled(size_t size, uint8_t seed) {
    bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

std::vector<capture_record> five_records() {
    std::vector<capture_record> records;
    for (uint32_t i = 0; i < 5; i++)
        records.push_back(capture_record{1700000000u + i, 100000u * i + 7, filled(20 + i, uint8_t(i)), 0});
    return records;
}

std::vector<seen_record> expected_from(const std::vector<capture_record> &records) {
    std::vector<seen_record> expected;
    for (const capture_record &r : records)
        expected.push_back(seen_record{r.tv_sec, long(r.tv_usec), uint32_t(r.data.size()),
                                       r.wire_len ? r.wire_len : uint32_t(r.data.size()), r.data});
    return expected;
}

// The magic word as the reading host stores it, so a test can name the
// value the refusal must show.
void put_host_magic(bytes *capture, uint32_t magic) { memcpy(capture->data(), &magic, 4); }

}  // namespace

TEST(pcap_fake, both_byte_orders_give_the_same_callbacks) {
    std::vector<capture_record> records = {
        {1700000000, 123456, ipv4_tcp_packet("10.0.0.1", "10.0.0.2", 1, 2, 3, TH_SYN, ""), 0},
        {4000000000u, 999999, filled(40, 9), 1514},  // past 2038; cut by the snapshot length
        {5, 0, bytes(), 60},
    };
    capture_file native(make_pcap(linktype_ethernet, records, false));
    capture_file swapped(make_pcap(linktype_ethernet, records, true));
    ASSERT_TRUE(native.handle) << native.errbuf;
    ASSERT_TRUE(swapped.handle) << swapped.errbuf;
    EXPECT_EQ(0, native.handle->swapped);
    EXPECT_EQ(1, swapped.handle->swapped);
    EXPECT_EQ(1, pcap_datalink(native.handle));
    EXPECT_EQ(1, pcap_datalink(swapped.handle));
    std::vector<seen_record> expected = expected_from(records);
    EXPECT_EQ(expected, native.loop());
    EXPECT_EQ(expected, swapped.loop());
}

TEST(pcap_fake, real_big_endian_capture_reads_like_its_little_endian_twin) {
    pcap_t *little = pcap_open_offline(test_data("http4.pcap").c_str(), nullptr);
    pcap_t *big = pcap_open_offline(test_data("http4-bigendian.pcap").c_str(), nullptr);
    ASSERT_TRUE(little && big);
    std::vector<seen_record> from_little = loop_over(little, -1);
    std::vector<seen_record> from_big = loop_over(big, -1);
    EXPECT_EQ(209u, from_little.size());
    EXPECT_TRUE(from_little == from_big);
    pcap_close(little);
    pcap_close(big);
}

TEST(pcap_fake, header_only_file_gives_no_callback) {
    capture_file capture(make_pcap(linktype_ethernet, {}));
    ASSERT_TRUE(capture.handle) << capture.errbuf;
    EXPECT_TRUE(capture.loop().empty());
    EXPECT_TRUE(capture.loop().empty());
}

// A file cut anywhere: before 24 bytes it is refused, after that every
// complete record is delivered, the cut one is not, and nothing is said.
TEST(pcap_fake, file_cut_at_every_length) {
    std::vector<capture_record> records = five_records();
    records[2].data.clear();  // a record without bytes has no inner cut point
    bytes whole = make_pcap(linktype_ethernet, records);
    std::vector<size_t> record_ends;
    size_t end = 24;
    for (const capture_record &r : records) record_ends.push_back(end += 16 + r.data.size());
    std::vector<seen_record> expected = expected_from(records);

    for (size_t cut = 0; cut <= whole.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        testing::internal::CaptureStderr();
        capture_file capture(bytes(whole.begin(), whole.begin() + cut));
        if (cut < 24) {
            EXPECT_EQ(nullptr, capture.handle);
            EXPECT_STREQ("Cannot read pcap header", capture.errbuf);
            EXPECT_EQ("", testing::internal::GetCapturedStderr());
            continue;
        }
        ASSERT_TRUE(capture.handle) << capture.errbuf;
        size_t complete = 0;
        while (complete < record_ends.size() && record_ends[complete] <= cut) complete++;
        std::vector<seen_record> seen = capture.loop();
        EXPECT_EQ(std::vector<seen_record>(expected.begin(), expected.begin() + complete), seen);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
    }
}

TEST(pcap_fake, record_without_bytes_is_delivered_and_reading_goes_on) {
    std::vector<capture_record> records = {
        {1, 1, filled(30, 1), 0},
        {2, 2, bytes(), 0},
        {3, 3, bytes(), 1500},
        {4, 4, filled(31, 2), 0},
    };
    capture_file capture(make_pcap(linktype_ethernet, records));
    ASSERT_TRUE(capture.handle) << capture.errbuf;
    std::vector<seen_record> seen = capture.loop();
    EXPECT_EQ(expected_from(records), seen);
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(0u, seen[1].caplen);
    EXPECT_EQ(1500u, seen[2].len);
}

TEST(pcap_fake, loop_counts_continue_where_the_last_call_stopped) {
    std::vector<capture_record> records = five_records();
    std::vector<seen_record> expected = expected_from(records);
    capture_file capture(make_pcap(linktype_ethernet, records));
    ASSERT_TRUE(capture.handle) << capture.errbuf;
    EXPECT_TRUE(capture.loop(0).empty());
    EXPECT_EQ(std::vector<seen_record>(expected.begin(), expected.begin() + 2), capture.loop(2));
    EXPECT_EQ(std::vector<seen_record>(expected.begin() + 2, expected.end()), capture.loop(-1));
    EXPECT_TRUE(capture.loop(-1).empty());
}

TEST(pcap_fake, break_loop_stops_after_the_current_record_for_good) {
    capture_file capture(make_pcap(linktype_ethernet, five_records()));
    ASSERT_TRUE(capture.handle) << capture.errbuf;
    recorder r;
    r.break_after_each = capture.handle;
    pcap_loop(capture.handle, -1, collect, reinterpret_cast<uint8_t *>(&r));
    EXPECT_EQ(1u, r.seen.size());
    EXPECT_TRUE(capture.handle->break_loop);
    EXPECT_TRUE(capture.loop(-1).empty());
}

struct refused_header_case {
    const char *name;
    void (*damage)(bytes *capture);
    const char *errbuf;
};

const refused_header_case refused_headers[] = {
    {"nanosecond magic", [](bytes *c) { put_host_magic(c, 0xA1B23C4D); },
     "Cannot decode pcap header 0xa1b23c4d; swapped=0"},
    {"nanosecond magic, other byte order", [](bytes *c) { put_host_magic(c, 0x4D3CB2A1); },
     "Cannot decode pcap header 0x4d3cb2a1; swapped=0"},
    {"pcapng section header", [](bytes *c) { put_host_magic(c, 0x0A0D0D0A); },
     "Cannot decode pcap header 0xa0d0d0a; swapped=0"},
    {"version 2.3", [](bytes *c) { (*c)[6] = 3; }, "Cannot read pcap version 2.3"},
    {"version 1.4", [](bytes *c) { (*c)[4] = 1; }, "Cannot read pcap version 1.4"},
    {"23 bytes", [](bytes *c) { c->resize(23); }, "Cannot read pcap header"},
    {"empty", [](bytes *c) { c->clear(); }, "Cannot read pcap header"},
};

TEST(pcap_fake, refused_headers_say_why) {
    for (const refused_header_case &test : refused_headers) {
        SCOPED_TRACE(test.name);
        bytes capture = make_pcap(linktype_ethernet, five_records());
        ASSERT_EQ(0, memcmp(capture.data(), "\xd4\xc3\xb2\xa1", 4)) << "the damage offsets assume a little-endian host";
        test.damage(&capture);
        capture_file file(capture);
        EXPECT_EQ(nullptr, file.handle);
        EXPECT_STREQ(test.errbuf, file.errbuf);
    }
}

TEST(pcap_fake, swapped_version_is_shown_after_swapping) {
    bytes capture = make_pcap(linktype_ethernet, {}, true);
    capture[7] = 3;  // big-endian minor version
    capture_file file(capture);
    EXPECT_EQ(nullptr, file.handle);
    EXPECT_STREQ("Cannot read pcap version 2.3", file.errbuf);
}

TEST(pcap_fake, missing_file_names_itself_and_the_error) {
    scratch_dir dir;
    std::string path = dir.file("absent.pcap");
    char errbuf[256] = "";
    EXPECT_EQ(nullptr, pcap_open_offline(path.c_str(), errbuf));
    EXPECT_EQ(path + ": No such file or directory", std::string(errbuf));
}

// The header's snapshot length does not bound what can be read: the buffer
// grows for larger records up to the largest snapshot length any tool writes.
TEST(pcap_fake, any_header_snaplen_reads_records_up_to_the_bound) {
    std::vector<capture_record> records = {
        {1, 0, filled(10, 1), 0},
        {2, 0, bytes(), 0},
        {3, 0, filled(70000, 2), 0},
        {4, 0, filled(100, 3), 0},
        {5, 0, filled(max_snaplen_bytes, 4), 0},
    };
    for (uint32_t snaplen : {0u, 1u, 96u, 65535u, 262144u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE("snaplen " + std::to_string(snaplen));
        for (bool swapped : {false, true}) {
            capture_file capture(make_pcap(linktype_ethernet, records, swapped, snaplen));
            ASSERT_TRUE(capture.handle) << capture.errbuf;
            EXPECT_TRUE(capture.handle->pktbuf);
            EXPECT_GT(capture.handle->pktbuf_size, 0u);
            EXPECT_LE(capture.handle->pktbuf_size, max_snaplen_bytes);
            EXPECT_EQ(expected_from(records), capture.loop());
        }
    }
}

// A header no capture tool writes, in the middle of a file, is damage, not
// a cut: the stream skips to the next plausible record, the reader reads
// on, and the loss is kept for the input's end.
TEST(pcap_fake, damaged_record_header_is_skipped_to_the_next_plausible_record) {
    std::vector<capture_record> records = {
        {1, 0, filled(10, 1), 0},
        {2, 0, filled(max_snaplen_bytes + 1, 2), 0},
        {3, 0, filled(10, 3), 0},
    };
    capture_file capture(make_pcap(linktype_ethernet, records));
    ASSERT_TRUE(capture.handle) << capture.errbuf;
    testing::internal::CaptureStderr();
    std::vector<seen_record> seen = capture.loop();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(expected_from({records[0], records[2]}), seen);
    ASSERT_NE(nullptr, capture.handle->stream);
    EXPECT_TRUE(capture.handle->stream->records_lost());
    EXPECT_EQ("damaged record header at byte 50 (a captured length of 262145, above 262144): "
              "262161 bytes skipped to the next plausible record, at byte 262211",
              capture.handle->stream->losses_text());
}

TEST(pcap_fake, level_100_traces_the_header_and_every_record) {
    std::vector<capture_record> records = {{5, 7, filled(3, 0), 10}};
    const std::string expected = "brisand: pcap_fake DEBUG: header.magic = a1b2c3d4\n"
                                 "brisand: pcap_fake DEBUG: header.version_major = 2\n"
                                 "brisand: pcap_fake DEBUG: header.version_minor = 4\n"
                                 "brisand: pcap_fake DEBUG: header.thiszone = 0\n"
                                 "brisand: pcap_fake DEBUG: header.sigfigs = 0\n"
                                 "brisand: pcap_fake DEBUG: header.snaplen = 96\n"
                                 "brisand: pcap_fake DEBUG: header.linktype = 1\n"
                                 "brisand: pcap_fake: read tv_sec.tv_usec=5.000007  caplen=3  len=10\n";
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "native");
        bytes capture = make_pcap(linktype_ethernet, records, swapped, 96);
        debug_level_guard tracing(100);
        testing::internal::CaptureStderr();
        capture_file file(capture);
        file.loop();
        EXPECT_EQ(expected, testing::internal::GetCapturedStderr());
    }
    debug_level_guard below(99);
    testing::internal::CaptureStderr();
    capture_file file(make_pcap(linktype_ethernet, records));
    file.loop();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Reads a capture from a pipe on standard input and leaves standard input
// open; runs in a child so the test's own standard input is untouched.
int read_capture_from_stdin_pipe(const bytes &capture, size_t expected_records) {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    if (write(fds[1], capture.data(), capture.size()) != ssize_t(capture.size())) return 3;
    close(fds[1]);
    if (dup2(fds[0], 0) < 0) return 4;
    close(fds[0]);
    char errbuf[256] = "";
    pcap_t *p = pcap_open_offline("-", errbuf);
    if (!p || strcmp(p->name, "-") != 0) return 5;
    std::vector<seen_record> seen = loop_over(p, -1);
    pcap_close(p);
    if (seen.size() != expected_records) return 6;
    if (fcntl(0, F_GETFD) < 0 || fileno(stdin) != 0 || ferror(stdin)) return 7;
    return 0;
}

TEST(pcap_fake, standard_input_pipe_reads_like_a_file_and_stays_open) {
    bytes capture = make_pcap(linktype_ethernet, five_records(), true);
    EXPECT_EXIT(exit(read_capture_from_stdin_pipe(capture, 5)), testing::ExitedWithCode(0), "");
}

TEST(pcap_fake, only_the_empty_filter_compiles) {
    capture_file capture(make_pcap(linktype_ethernet, {}));
    ASSERT_TRUE(capture.handle);
    bpf_program program{0};
    EXPECT_EQ(-1, pcap_compile(capture.handle, &program, "tcp port 80", 1, 0));
    EXPECT_EQ(0, program.valid);
    EXPECT_EQ(-1, pcap_setfilter(capture.handle, &program));
    EXPECT_STREQ("not implemented in pcap_fake", pcap_geterr(capture.handle));
    EXPECT_EQ(0, pcap_compile(capture.handle, &program, "", 1, 0));
    EXPECT_EQ(1, program.valid);
    EXPECT_EQ(0, pcap_setfilter(capture.handle, &program));
}

// The refusal is the error text, which the run shows as its one message.
TEST(pcap_fake, live_capture_is_refused_in_the_error_text) {
    char errbuf[256] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, pcap_lookupdev(errbuf));
    EXPECT_STREQ("pcap_fake:pcap_lookupdev: brisand was compiled without LIBPCAP. Will not live capture.", errbuf);
    EXPECT_EQ(nullptr, pcap_open_live("eth0", 65536, 1, 1000, errbuf));
    EXPECT_STREQ("pcap_fake:pcap_open_live: brisand was compiled without LIBPCAP. Will not live capture.", errbuf);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}
