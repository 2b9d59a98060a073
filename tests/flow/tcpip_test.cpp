// Stream storage and console output of one flow: offsets, the byte limit,
// the console format, flows longer than 4 GiB, write failures, -FX and the
// running digest.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/md5.h"
#include "flow_end_wiring.h"
#include "tcp_feed.h"

namespace {

class stream_storage : public ::testing::Test, public demux_fixture {
protected:
    // A flow of the connection 10.0.0.1:port -> 10.0.0.2:80 taking `isn`.
    tcpip *new_flow(uint16_t port, tcp_seq isn = 1000) {
        const flow_addr key(ipv4_address(10, 0, 0, 1), ipv4_address(10, 0, 0, 2), port, 80, family_ipv4);
        const capture_time ts = {1, 0};
        return demux.create_tcpip(key, flow::NO_VLAN, isn, ts, 0);
    }
    static void store_at(tcpip *tcp, uint32_t offset, const std::string &payload) {
        tcp->store_packet(reinterpret_cast<const uint8_t *>(payload.data()), uint32_t(payload.size()),
                          tcp->isn + offset, 0);
    }
    static void print(tcpip *tcp, const std::string &payload) {
        tcp->print_packet(reinterpret_cast<const uint8_t *>(payload.data()), uint32_t(payload.size()));
    }
    // A flow file as its flow stored it so far: the segments gathered for
    // an open file are written first.
    std::string read_file(const std::string &path) {
        demux.ring.writers.flush_all();
        return ::read_file(path);
    }
};

TEST_F(stream_storage, the_path_joins_the_output_directory_unless_it_is_dot) {
    const std::string name = "010.000.000.001.44000-010.000.000.002.00080";
    EXPECT_EQ(new_flow(44000)->path(), dir.path() + "/" + name);
    demux.output_directory = ".";
    EXPECT_EQ(new_flow(44001)->path(), "010.000.000.001.44001-010.000.000.002.00080");
    demux.output_directory = "out/";
    EXPECT_EQ(new_flow(44002)->path(), "out//010.000.000.001.44002-010.000.000.002.00080");
    demux.settings.output_enabled = false;
    EXPECT_EQ(new_flow(44003)->path(), "");
}

TEST_F(stream_storage, repositioning_is_counted_for_each_step_out_of_order) {
    tcpip *tcp = new_flow(44010);
    store_at(tcp, 0, "0123");
    store_at(tcp, 4, "4567");
    EXPECT_EQ(tcp->out().out_of_order_count, 0u);
    store_at(tcp, 2, "ab");  // back to a retransmission
    store_at(tcp, 8, "89");  // forward again past it
    EXPECT_EQ(tcp->out().out_of_order_count, 2u);
    EXPECT_EQ(read_file(tcp->path()), "01ab456789");
    EXPECT_EQ(tcp->pos, 10u);
    EXPECT_EQ(tcp->pos_max, 10u);
    EXPECT_EQ(tcp->out().file_extent, 10u);
    EXPECT_EQ(tcp->out().bytes_processed, 12u);  // retransmitted bytes count again
}

struct byte_limit_case {
    const char *name;
    std::vector<std::pair<uint32_t, std::string>> segments;  // offset, payload
    std::string file;
    bool finished;
};

// A case shows as its name, in the test's listing and its failures, not as
// a dump of the struct's bytes (which holds pointers, so differs per build).
void PrintTo(const byte_limit_case &c, std::ostream *os) { *os << c.name; }

class byte_limit : public stream_storage, public ::testing::WithParamInterface<byte_limit_case> {};

TEST_P(byte_limit, keeps_at_most_ten_bytes_of_offsets) {
    const byte_limit_case &t = GetParam();
    demux.settings.max_bytes_per_flow = 10;
    tcpip *tcp = new_flow(44020);
    testing::internal::CaptureStderr();
    for (const auto &segment : t.segments) store_at(tcp, segment.first, segment.second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(tcp->path()), t.file);
    EXPECT_EQ(tcp->finished, t.finished);
    if (t.finished) {
        EXPECT_LT(tcp->out().file.fd, 0);
        EXPECT_EQ(demux.ring.open_count(), 0u);
    }
    EXPECT_EQ(demux.write_failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, byte_limit,
    ::testing::Values(
        byte_limit_case{"crossing_segment_is_cut", {{0, "abcdef"}, {6, "ghijkl"}, {0, "zz"}}, "abcdefghij", true},
        byte_limit_case{
            "segment_at_the_limit_is_cut_to_nothing", {{0, "0123456789"}, {10, "X"}, {0, "zz"}}, "0123456789", true},
        byte_limit_case{"segment_beyond_the_limit_is_dropped", {{0, "ab"}, {11, "X"}, {2, "cd"}}, "abcd", false}),
    [](const ::testing::TestParamInfo<byte_limit_case> &info) { return info.param.name; });

TEST_F(stream_storage, a_finished_flow_refuses_segments_with_a_message) {
    debug_level = 2;
    demux.settings.max_bytes_per_flow = 4;
    tcpip *tcp = new_flow(44021);
    store_at(tcp, 0, "abcdef");
    testing::internal::CaptureStderr();
    store_at(tcp, 0, "zz");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("packet received after flow finished on " + tcp->path()),
              std::string::npos);
    EXPECT_EQ(read_file(tcp->path()), "abcd");
    EXPECT_EQ(tcp->out().bytes_processed, 4u);
}

TEST_F(stream_storage, console_mode_prints_exactly_the_byte_limit_in_total) {
    demux.settings.max_bytes_per_flow = 7;
    demux.settings.console.header_suppressed = true;
    tcpip *tcp = new_flow(44030);
    testing::internal::CaptureStdout();
    for (const char *payload : {"abcd", "efgh", "ijkl"}) print(tcp, payload);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcd\nefg\n");
    EXPECT_EQ(tcp->out().bytes_processed, 7u);
}

struct console_case {
    const char *name;
    int color;
    int no_header;
    tcpip::dir_t dir;
    std::string expected;  // with P for the flow's path
};

void PrintTo(const console_case &c, std::ostream *os) { *os << c.name; }

class console_format : public stream_storage, public ::testing::WithParamInterface<console_case> {};

TEST_P(console_format, frames_each_segment) {
    const console_case &t = GetParam();
    demux.settings.console.colour = t.color;
    demux.settings.console.header_suppressed = t.no_header;
    tcpip *tcp = new_flow(44040);
    tcp->dir = t.dir;
    testing::internal::CaptureStdout();
    print(tcp, std::string("hi\0!", 4));
    std::string expected = t.expected;
    size_t p = expected.find('P');
    if (p != std::string::npos) expected.replace(p, 1, tcp->path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_FALSE(file_exists(tcp->path()));
    EXPECT_EQ(tcp->pos, 0u);
    EXPECT_EQ(tcp->isn, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, console_format,
    ::testing::Values(console_case{"plain", 0, 0, tcpip::dir_cs, std::string("P: hi\0!\n", 8)},
                      console_case{"no_header", 0, 1, tcpip::dir_sc, std::string("hi\0!\n", 5)},
                      console_case{"client_blue", 1, 0, tcpip::dir_cs, std::string("\033[0;34mP: hi\0!\033[0m\n", 19)},
                      console_case{"server_red", 1, 1, tcpip::dir_sc, std::string("\033[0;31mhi\0!\033[0m\n", 16)},
                      console_case{"unknown_red", 1, 1, tcpip::unknown, std::string("\033[0;31mhi\0!\033[0m\n", 16)}),
    [](const ::testing::TestParamInfo<console_case> &info) { return info.param.name; });

static std::string read_at(const std::string &path, uint64_t position, size_t length) {
    std::string bytes(length, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    ssize_t got = pread(fd, &bytes[0], length, off_t(position));
    close(fd);
    return got == ssize_t(length) ? bytes : "";
}

TEST_F(stream_storage, a_flow_longer_than_4_gib_continues_its_file) {
    demux.settings.min_skip_bytes = UINT_MAX;  // the jumps below are one connection
    const uint64_t gib4 = uint64_t(1) << 32;
    const uint32_t isn = 5000;
    // Each: the 32-bit offset, the payload and the file position it belongs at.
    struct segment {
        uint32_t offset;
        std::string payload;
        uint64_t position;
        bool close_before;  // the ring closed the file in between
    };
    const std::vector<segment> segments = {
        {0, "start", 0, false},
        {0x80000000u, "middle", 0x80000000u, false},
        {0xFFFFFFF6u, "crossing-the-boundary", gib4 - 10, false},
        {11, "after", gib4 + 11, true},
        {0xFFFFFFF6u, "CROSSING", gib4 - 10, false},  // retransmitted below 4 GiB
        {5, "xx", gib4 + 5, false},
        {0xFFFF8000u, "tail", gib4 - 0x8000, true},  // in the last 64 KiB before 4 GiB
        {16, "end", gib4 + 16, false},
    };
    tcp_conversation c(demux, 44050);
    std::map<uint64_t, char> expected;
    for (const segment &s : segments) {
        if (s.close_before) demux.close_all();
        c.client_sends(isn + s.offset, TH_ACK, s.payload);
        for (size_t i = 0; i < s.payload.size(); i++) expected[s.position + i] = s.payload[i];
    }
    tcpip *tcp = c.client_flow();
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(demux.flow_counter, 1u);
    EXPECT_EQ(tcp->out().file_extent, gib4 + 19);
    EXPECT_LT(tcp->pos_max, gib4);
    demux.close_all();

    struct stat st;
    ASSERT_EQ(stat(c.client_file().c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), gib4 + 19);
    for (const auto &byte : expected)
        ASSERT_EQ(read_at(c.client_file(), byte.first, 1), std::string(1, byte.second)) << "at " << byte.first;
    EXPECT_EQ(read_at(c.client_file(), 1000, 4), std::string(4, '\0'));
}

// A large -m lets a connection jump forward more than 2 GiB from its ISN;
// such a segment lies ahead of the stream's position, not below its start.
TEST_F(stream_storage, forward_jumps_allowed_by_a_large_min_skip_are_stored) {
    demux.settings.min_skip_bytes = 4000000000u;
    const uint64_t step = uint64_t(3) << 29;  // 1.5 GiB
    tcpip *tcp = new_flow(44055);
    struct segment {
        uint64_t position;  // in the file; the offset is its low 32 bits
        std::string payload;
    };
    const std::vector<segment> segments = {{0, "first"}, {step, "second"}, {2 * step, "third"}, {3 * step, "fourth"}};
    for (const segment &s : segments) store_at(tcp, uint32_t(s.position), s.payload);
    EXPECT_EQ(tcp->out().file_extent, 3 * step + 6);
    EXPECT_EQ(tcp->out().bytes_processed, 22u);
    // Bytes from before the start are still dropped on a new flow.
    tcpip *fresh = new_flow(44056);
    store_at(fresh, 0, "start");
    store_at(fresh, 0u - 100, "older");
    EXPECT_EQ(fresh->out().file_extent, 5u);
    demux.close_all();
    for (const segment &s : segments)
        EXPECT_EQ(read_at(tcp->out().flow_pathname, s.position, s.payload.size()), s.payload) << "at " << s.position;
    EXPECT_EQ(read_file(fresh->out().flow_pathname), "start");
}

// A file-size limit makes the kernel refuse writes past it (EFBIG, with
// SIGXFSZ ignored), the way a full disk refuses them, on a plain file.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }

private:
    struct rlimit saved;
    void (*previous)(int);
};

TEST_F(stream_storage, failed_writes_are_reported_counted_and_bookkept) {
    demux.settings.md5 = true;
    tcpip *tcp = new_flow(44060);
    ASSERT_NE(tcp->out().md5, nullptr);
    testing::internal::CaptureStderr();
    {
        // The limit is also the captured standard error's: room for the messages.
        file_size_limit limit(4096);
        store_at(tcp, 0, std::string(3000, 'a'));
        store_at(tcp, 3000, std::string(3000, 'b'));  // stops at the limit
        store_at(tcp, 6000, "c");                     // in order: no repositioning for the failures
        demux.close_tcpip(tcp);
    }
    std::string err = testing::internal::GetCapturedStderr();
    const std::string report = "write to " + tcp->path() + " failed: File too large\n";
    size_t first = err.find(report);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(report, first + 1), std::string::npos) << err;
    EXPECT_EQ(demux.write_failures(), 2u);
    EXPECT_EQ(tcp->out().file.failed_writes, 2u);
    EXPECT_EQ(tcp->out().file.write_errno, EFBIG);
    EXPECT_EQ(tcp->out().out_of_order_count, 0u);
    EXPECT_EQ(tcp->out().bytes_processed, 6001u);
    EXPECT_EQ(tcp->pos_max, 6001u);
    EXPECT_EQ(read_file(tcp->path()).size(), 4096u);
}

TEST_F(stream_storage, without_file_output_nothing_is_written_but_bookkeeping_advances) {
    demux.settings.output_enabled = false;
    demux.settings.md5 = true;
    tcpip *tcp = new_flow(44070);
    store_at(tcp, 10, "later");
    store_at(tcp, 0, "first");
    EXPECT_TRUE(list_dir(dir.path()).empty());
    EXPECT_EQ(tcp->out().pos_min, 0u);
    EXPECT_EQ(tcp->pos, 5u);
    EXPECT_EQ(tcp->pos_max, 15u);
    EXPECT_EQ(tcp->out().file_extent, 15u);
    EXPECT_EQ(tcp->out().bytes_processed, 10u);
    ASSERT_NE(tcp->out().md5, nullptr);
    md5_t digest;
    MD5Final(digest.digest, tcp->out().md5);
    EXPECT_EQ(digest.hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");  // of nothing
}

static std::string final_digest(tcpip *tcp) {
    md5_t digest;
    MD5Final(digest.digest, tcp->out().md5);
    return digest.hexdigest();
}

static std::string file_digest(const std::string &path) {
    std::string contents = read_file(path);
    return md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(contents.data()), contents.size()).hexdigest();
}

TEST_F(stream_storage, the_digest_covers_a_file_written_in_order) {
    demux.settings.md5 = true;
    tcpip *tcp = new_flow(44081);
    store_at(tcp, 0, "in ");
    store_at(tcp, 3, "order");
    EXPECT_EQ(tcp->out().out_of_order_count, 0u);
    ASSERT_NE(tcp->out().md5, nullptr);
    EXPECT_EQ(final_digest(tcp), file_digest(tcp->path()));
}

TEST_F(stream_storage, the_digest_is_fed_only_while_writes_are_in_order) {
    demux.settings.md5 = true;
    tcpip *tcp = new_flow(44082);
    store_at(tcp, 0, "abc");
    store_at(tcp, 1, "B");  // a retransmission ends the digest
    store_at(tcp, 3, "def");
    EXPECT_GT(tcp->out().out_of_order_count, 0u);  // so the report leaves it out

    // Offset 0 after a reopen is no repositioning by the count, but it does
    // go back over bytes already digested.
    tcpip *reopened = new_flow(44083);
    store_at(reopened, 0, "abc");
    demux.close_all();
    store_at(reopened, 0, "abc");
    EXPECT_EQ(reopened->out().out_of_order_count, 0u);
    EXPECT_TRUE(reopened->out().digest_ended);
    EXPECT_EQ(read_file(reopened->path()), "abc");
}

TEST_F(stream_storage, the_end_of_a_flow_closes_its_file_and_splits_its_http_response) {
    flow_end_steps ends(demux, nullptr, http_split());
    tcpip *tcp = new_flow(44090);
    const std::string path = tcp->path();
    store_at(tcp, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_EQ(demux.ring.open_count(), 1u);
    demux.remove_flow(tcp->myflow);  // the key inside the object it destroys
    EXPECT_EQ(demux.ring.open_count(), 0u);
    EXPECT_TRUE(demux.flow_map.empty());
    EXPECT_EQ(read_file(path + "-HTTPBODY"), "hi");

    tcpip *empty = new_flow(44091);  // never created a file: nothing to split
    const std::string empty_path = empty->path();
    demux.remove_flow(empty->myflow);
    EXPECT_FALSE(file_exists(empty_path + "-HTTP"));
}

}  // namespace
