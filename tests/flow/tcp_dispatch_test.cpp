// TCP segment dispatch: flows found or made per direction, the handshake
// that fixes byte 0, a new connection on a reused key, FIN, -s.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tcp_feed.h"

namespace {

class dispatch : public ::testing::Test, public demux_fixture {};

TEST_F(dispatch, handshake_puts_the_first_data_byte_at_offset_0) {
    tcp_conversation c(demux, 40000);
    c.client_sends(1000, TH_SYN);
    c.server_sends(5000, TH_SYN | TH_ACK);
    ASSERT_NE(c.client_flow(), nullptr);
    ASSERT_NE(c.server_flow(), nullptr);
    EXPECT_EQ(c.client_flow()->isn, 1001u);
    EXPECT_EQ(c.client_flow()->dir, tcpip::dir_cs);
    EXPECT_EQ(c.server_flow()->isn, 5001u);
    EXPECT_EQ(c.server_flow()->dir, tcpip::dir_sc);

    c.client_sends(1001, TH_ACK, "GET / HTTP/1.1\r\n");
    c.server_sends(5001, TH_ACK, "HTTP/1.1 200 OK\r\n");
    c.client_sends(1017, TH_ACK, "\r\n");
    EXPECT_EQ(read_file(c.client_file()), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_file(c.server_file()), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(c.client_flow()->myflow.packet_count, 3u);
    EXPECT_EQ(c.client_flow()->myflow.tstart.seconds, 1000);
    EXPECT_EQ(c.client_flow()->myflow.tlast.seconds, 1004);
    EXPECT_EQ(c.client_flow()->out().out_of_order_count, 0u);
}

TEST_F(dispatch, a_flow_keeps_its_first_and_latest_times_to_the_nanosecond) {
    tcp_conversation c(demux, 40020);
    c.ts = capture_time{1700000000, 123456789};
    c.client_sends(1, TH_ACK, "a");
    c.ts.nanoseconds = 7;
    c.client_sends(2, TH_ACK, "b");
    ASSERT_NE(c.client_flow(), nullptr);
    EXPECT_EQ((capture_time{1700000000, 123456789}), c.client_flow()->myflow.tstart);
    EXPECT_EQ((capture_time{1700000001, 7}), c.client_flow()->myflow.tlast);
}

TEST_F(dispatch, a_direction_seen_in_mid_stream_starts_its_file_at_its_first_segment) {
    tcp_conversation c(demux, 40001);
    c.server_sends(777777, TH_ACK, "tail of");
    c.server_sends(777784, TH_ACK, " a response");
    EXPECT_EQ(read_file(c.server_file()), "tail of a response");
    EXPECT_EQ(c.server_flow()->dir, tcpip::unknown);
}

TEST_F(dispatch, syn_with_payload_stores_it_from_offset_0) {
    tcp_conversation c(demux, 40002);
    c.client_sends(100, TH_SYN, "xyz");
    c.client_sends(104, TH_ACK, "!");
    EXPECT_EQ(read_file(c.client_file()), "xyz!");
}

TEST_F(dispatch, retransmission_and_overlap_overwrite_and_gaps_stay_zero) {
    tcp_conversation c(demux, 40003);
    c.client_sends(0, TH_SYN);
    c.client_sends(1, TH_ACK, "aaaa");  // offsets 0..3
    c.client_sends(11, TH_ACK, "cc");   // offsets 10..11, a gap before it
    c.client_sends(3, TH_ACK, "BBB");   // overlaps the first segment's end
    c.client_sends(1, TH_ACK, "A");     // retransmission with other bytes
    EXPECT_EQ(read_file(c.client_file()), std::string("AaBBB\0\0\0\0\0cc", 12));
    EXPECT_EQ(c.client_flow()->pos_max, 12u);
    EXPECT_EQ(c.client_flow()->out().pos_min, 0u);
}

TEST_F(dispatch, segments_just_before_the_isn_are_dropped_and_at_the_isn_stored_at_0) {
    tcp_conversation c(demux, 40004);
    c.client_sends(999, TH_SYN);  // isn becomes 1000
    c.client_sends(999, TH_ACK, "x");
    c.client_sends(1000 - 65536, TH_ACK, "y");
    EXPECT_FALSE(file_exists(c.client_file()));
    c.client_sends(1000, TH_ACK, "z");
    EXPECT_EQ(read_file(c.client_file()), "z");
    EXPECT_EQ(demux.flow_counter, 1u);
}

// Bytes from before the first segment seen lie below the ISN as far as the
// jump distance reaches; stored "4 GiB ahead" they made a 4 GiB file.
TEST_F(dispatch, bytes_from_before_the_stream_start_are_not_stored_4_gib_ahead) {
    tcp_conversation c(demux, 40019);
    c.client_sends(999, TH_SYN);
    c.client_sends(1000, TH_ACK, "abc");
    debug_level = 2;
    testing::internal::CaptureStderr();
    c.client_sends(1000 - 200000, TH_ACK, "old");
    c.client_sends(1000 - 1000000, TH_ACK, "older");
    std::string messages = testing::internal::GetCapturedStderr();
    debug_level = 1;
    EXPECT_EQ(read_file(c.client_file()), "abc");
    EXPECT_EQ(c.client_flow()->out().file_extent, 3u);
    EXPECT_NE(messages.find("dropped packet with seq < isn on " + c.client_file()), std::string::npos) << messages;
    // Farther below than the jump distance, it is a new connection.
    demux.settings.min_skip_bytes = 100000;
    c.client_sends(1000 - 200000, TH_ACK, "new");
    EXPECT_EQ(read_file(c.client_file(1)), "new");
}

TEST_F(dispatch, tcp_options_are_skipped_by_the_data_offset) {
    bytes segment = tcp_segment_bytes(40005, 80, 7, TH_ACK, "");
    segment[12] = 8 << 4;  // 32-byte header: 12 bytes of options follow
    const std::string options_then_data = "\x01\x01\x08\x0a"
                                          "12345678"
                                          "payload";
    segment.insert(segment.end(), options_then_data.begin(), options_then_data.end());
    tcp_conversation c(demux, 40005);
    capture_time ts = {1, 0};
    demux.process_tcp(ts, segment.data(), uint32_t(segment.size()), c.client, c.server, flow::NO_VLAN, family_ipv4);
    EXPECT_EQ(read_file(c.client_file()), "payload");
}

TEST_F(dispatch, truncated_segments_are_dropped) {
    bytes full = tcp_segment_bytes(40006, 80, 7, TH_ACK, std::string(20, 'p'));
    bytes long_header = full;
    long_header[12] = 15 << 4;  // claims 60 header bytes of the 40 there are
    capture_time ts = {1, 0};
    tcp_conversation c(demux, 40006);
    demux.process_tcp(ts, full.data(), 19, c.client, c.server, flow::NO_VLAN, family_ipv4);
    demux.process_tcp(ts, long_header.data(), 40, c.client, c.server, flow::NO_VLAN, family_ipv4);
    EXPECT_TRUE(demux.flow_map.empty());
    EXPECT_EQ(demux.flow_counter, 0u);
}

TEST_F(dispatch, data_offsets_below_five_words_are_dropped_not_stored_as_payload) {
    tcp_conversation c(demux, 40009);
    capture_time ts = {1, 0};
    for (uint8_t words : {0, 1, 4}) {
        bytes segment = tcp_segment_bytes(40009, 80, 7, TH_ACK, "payload");
        segment[12] = uint8_t(words << 4);
        debug_level = 6;
        testing::internal::CaptureStderr();
        demux.process_tcp(ts, segment.data(), uint32_t(segment.size()), c.client, c.server, flow::NO_VLAN, family_ipv4);
        std::string messages = testing::internal::GetCapturedStderr();
        debug_level = 1;
        EXPECT_NE(messages.find("received TCP segment with bad header length " + std::to_string(words * 4) + "!"),
                  std::string::npos)
            << messages;
    }
    EXPECT_TRUE(demux.flow_map.empty());
    EXPECT_FALSE(file_exists(c.client_file()));
}

TEST_F(dispatch, inputs_that_only_finish_connections_continue_known_flows_only) {
    tcp_conversation known(demux, 40007), unknown(demux, 40008);
    known.client_sends(10, TH_ACK, "one ");
    demux.start_new_connections = false;
    testing::internal::CaptureStderr();
    known.client_sends(14, TH_ACK, "two");
    unknown.client_sends(10, TH_SYN);
    unknown.client_sends(11, TH_ACK, "never stored");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(known.client_file()), "one two");
    EXPECT_EQ(unknown.client_flow(), nullptr);
    EXPECT_FALSE(file_exists(unknown.client_file()));
    EXPECT_EQ(demux.flow_counter, 1u);
}

// The flow on port 40010 holds 5000 bytes from the isn 1001 when the probe
// segment comes at isn + distance.
struct jump_case {
    const char *name;
    int64_t distance;  // from the isn, in sequence numbers
    std::string payload;
    uint64_t max_bytes_per_flow;
    bool new_connection;
};

// Shown by its name, not as the struct's bytes.
void PrintTo(const jump_case &c, std::ostream *os) { *os << c.name; }

class sequence_jump : public dispatch, public ::testing::WithParamInterface<jump_case> {};

TEST_P(sequence_jump, starts_a_new_connection_only_far_beyond_the_stored_data) {
    const jump_case &t = GetParam();
    demux.settings.max_bytes_per_flow = t.max_bytes_per_flow;
    tcp_conversation c(demux, 40010);
    const tcp_seq isn = 1001;
    const std::string first(5000, 'f');
    c.client_sends(isn - 1, TH_SYN);
    c.client_sends(isn, TH_ACK, first);
    c.client_sends(tcp_seq(isn + t.distance), TH_ACK, t.payload);

    ASSERT_NE(c.client_flow(), nullptr);
    if (t.new_connection) {
        EXPECT_EQ(c.client_flow()->myflow.connection_count, 1u);
        EXPECT_EQ(c.client_flow()->isn, tcp_seq(isn + t.distance));
        EXPECT_EQ(demux.flow_counter, 2u);
        EXPECT_EQ(read_file(c.client_file(1)), t.payload);
        EXPECT_EQ(read_file(c.client_file()), first);  // closed for good, intact
    } else {
        EXPECT_EQ(c.client_flow()->myflow.connection_count, 0u);
        EXPECT_EQ(c.client_flow()->myflow.packet_count, 3u);
        EXPECT_EQ(demux.flow_counter, 1u);
        EXPECT_FALSE(file_exists(c.client_file(1)));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, sequence_jump,
                         ::testing::Values(jump_case{"far_beyond", 2000000, "new", 0, true},
                                           jump_case{"just_past_min_skip", 5000 + 1000001, "new", 0, true},
                                           jump_case{"byte_cap_set", 2000000, "new", 100000000, false},
                                           jump_case{"no_payload", 2000000, "", 0, false},
                                           jump_case{"exactly_min_skip_beyond", 5000 + 1000000, "new", 0, false},
                                           jump_case{"just_below_the_isn", -100, "old", 0, false}),
                         [](const ::testing::TestParamInfo<jump_case> &info) { return info.param.name; });

TEST_F(dispatch, a_jump_within_the_stored_data_is_no_new_connection) {
    demux.settings.min_skip_bytes = 1000;
    tcp_conversation c(demux, 40011);
    c.client_sends(0, TH_ACK, std::string(5000, 'a'));
    c.client_sends(0, TH_ACK, "b");       // pos is now 1, pos_max 5000
    c.client_sends(3000, TH_ACK, "mid");  // beyond pos + min_skip, not beyond pos_max
    EXPECT_EQ(demux.flow_counter, 1u);
    std::string expected = "b" + std::string(2999, 'a') + "mid" + std::string(1997, 'a');
    EXPECT_EQ(read_file(c.client_file()), expected);
}

TEST_F(dispatch, fin_stores_its_payload_then_retires_the_flow) {
    tcp_conversation c(demux, 40012);
    c.client_sends(1000, TH_SYN);
    c.client_sends(1001, TH_ACK, "hello ");
    c.client_sends(1007, TH_FIN | TH_ACK, "world");
    EXPECT_EQ(c.client_flow(), nullptr);
    EXPECT_EQ(demux.ring.open_count(), 0u);
    EXPECT_EQ(read_file(c.client_file()), "hello world");
}

TEST_F(dispatch, fin_keeps_the_flow_when_purging_is_off) {
    demux.settings.keep_open_after_fin = true;
    tcp_conversation c(demux, 40013);
    c.client_sends(1000, TH_SYN);
    c.client_sends(1001, TH_FIN | TH_ACK, "bye");
    ASSERT_NE(c.client_flow(), nullptr);
    c.client_sends(1001, TH_FIN | TH_ACK, "bye");  // retransmitted: same flow, same place
    EXPECT_EQ(c.client_flow()->myflow.packet_count, 3u);
    EXPECT_EQ(read_file(c.client_file()), "bye");
    EXPECT_EQ(demux.flow_counter, 1u);
}

TEST_F(dispatch, segments_after_fin_never_truncate_the_finished_flow_file) {
    tcp_conversation c(demux, 40014);
    c.client_sends(1000, TH_SYN);
    c.client_sends(1001, TH_ACK, "hello ");
    c.client_sends(1007, TH_FIN | TH_ACK, "world");
    c.client_sends(1007, TH_FIN | TH_ACK, "world");  // retransmitted last segment
    EXPECT_EQ(read_file(c.client_file()), "hello world");
    EXPECT_EQ(read_file(c.client_file(1)), "world");
    c.client_sends(1013, TH_ACK);  // the last ACK belongs to the ended connection
    EXPECT_EQ(c.client_flow(), nullptr);
    EXPECT_EQ(read_file(c.client_file()), "hello world");
    EXPECT_EQ(read_file(c.client_file(1)), "world");
    EXPECT_FALSE(file_exists(c.client_file(2)));
}

// A segment with neither payload nor SYN on a key whose flow ended at its
// FIN is the ended connection's: it makes no flow (and so no record) and
// is counted. A SYN or data still starts the next connection, and a key
// whose flow ended otherwise (idle) starts one on any segment.
TEST_F(dispatch, segments_without_payload_after_a_close_make_no_flow) {
    struct after_close {
        const char *what;
        uint8_t flags;
        const char *payload;
        bool idle_end;  // the flow ended by the idle timeout, not its FIN
        bool makes_a_flow;
    };
    const after_close cases[] = {
        {"the last ACK", TH_ACK, "", false, false},
        {"a late RST", TH_RST, "", false, false},
        {"a late RST/ACK", TH_RST | TH_ACK, "", false, false},
        {"a SYN", TH_SYN, "", false, true},
        {"data", TH_ACK, "more", false, true},
        {"an ACK after an idle end", TH_ACK, "", true, true},
    };
    uint16_t port = 40100;
    for (const after_close &c : cases) {
        SCOPED_TRACE(c.what);
        tcp_conversation t(demux, port++);
        demux.settings.idle_timeout_seconds = c.idle_end ? 5 : 0;
        t.client_sends(1000, TH_SYN);
        t.client_sends(1001, c.idle_end ? TH_ACK : TH_ACK | TH_FIN, "data");
        if (c.idle_end) t.ts.seconds += 60;
        const uint64_t counted = demux.drops[drop_reason::after_connection_end];
        t.client_sends(1006, c.flags, c.payload);
        EXPECT_EQ(t.client_flow() != nullptr, c.makes_a_flow);
        EXPECT_EQ(demux.drops[drop_reason::after_connection_end], counted + (c.makes_a_flow ? 0 : 1));
        // Once a flow began on the key again, its last ACK is a flow's too.
        t.client_sends(2000000, TH_ACK | TH_FIN, "x");
        t.client_sends(2000002, TH_ACK);
        EXPECT_EQ(t.client_flow(), nullptr);
    }
}

TEST_F(dispatch, a_later_connection_on_a_retired_key_gets_a_free_number) {
    tcp_conversation c(demux, 40015);
    c.client_sends(1000, TH_SYN);
    c.client_sends(1001, TH_FIN | TH_ACK, "first");
    c.client_sends(900000, TH_SYN);
    c.client_sends(900001, TH_ACK, std::string(10, 's'));
    c.client_sends(900001 + 3000000, TH_ACK, "third");  // a jump: the number after 1
    EXPECT_EQ(read_file(c.client_file()), "first");
    EXPECT_EQ(read_file(c.client_file(1)), std::string(10, 's'));
    EXPECT_EQ(read_file(c.client_file(2)), "third");
}

TEST_F(dispatch, strip_replaces_unprintable_bytes_except_line_ends) {
    demux.settings.console.strip_nonprintable = true;
    tcp_conversation c(demux, 40016);
    c.client_sends(1, TH_ACK, std::string("a\tb\r\n\0\x7f\x80\xff~ ", 11));
    EXPECT_EQ(read_file(c.client_file()), "a.b\r\n....~ ");
}

TEST_F(dispatch, strip_applies_to_console_output_too) {
    demux.settings.console.strip_nonprintable = true;
    demux.settings.console.enabled = true;
    demux.settings.console.header_suppressed = true;
    tcp_conversation c(demux, 40017);
    testing::internal::CaptureStdout();
    c.client_sends(1, TH_ACK, "a\tb\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a.b\r\n\n");
    EXPECT_FALSE(file_exists(c.client_file()));
}

// Console mode stores nothing, yet a long connection must stay one flow:
// each segment lies within the jump distance of the one before, though the
// third lies far beyond the first.
TEST_F(dispatch, a_long_connection_printed_to_the_console_stays_one_flow) {
    demux.settings.console.enabled = true;
    demux.settings.console.header_suppressed = true;
    tcp_conversation c(demux, 40018);
    testing::internal::CaptureStdout();
    c.client_sends(999, TH_SYN);
    for (uint32_t offset : {0u, 900000u, 1800000u, 2700000u}) c.client_sends(1000 + offset, TH_ACK, "data");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(demux.flow_counter, 1u);
    ASSERT_NE(c.client_flow(), nullptr);
    EXPECT_EQ(c.client_flow()->myflow.connection_count, 0u);
    EXPECT_EQ(c.client_flow()->out().file_extent, 0u);  // nothing was stored
    // A real jump still starts a new connection.
    testing::internal::CaptureStdout();
    c.client_sends(1000 + 2700004 + 2000000, TH_ACK, "new");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(demux.flow_counter, 2u);
    EXPECT_EQ(c.client_flow()->myflow.connection_count, 1u);
}

// The diagnostics a short connection shows at the tracing level, without
// their prefix.
static std::vector<std::string> message_lines(const std::string &err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        size_t text = line.find(": ");
        lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return lines;
}

TEST_F(dispatch, a_short_connection_traces_its_life) {
    debug_level = 50;
    tcp_conversation c(demux, 40020);
    const std::string client = c.client_file(), server = c.server_file();
    testing::internal::CaptureStderr();
    c.client_sends(1000, TH_SYN);
    c.server_sends(5000, TH_SYN | TH_ACK);
    c.client_sends(1001, TH_ACK, "hi");
    c.client_sends(1003, TH_FIN | TH_ACK);
    const std::vector<std::string> expected = {
        client + ": new flow",
        "packet is handshake SYN",
        "got TCP segment with no data",
        server + ": new flow",
        "packet is handshake SYN/ACK",
        "got TCP segment with no data",
        client + ": opening new output file",
        client + ": writing 2 bytes @0",
        "got TCP segment with no data",
        "packet is FIN; closing connection",
        client + ": closing file",
    };
    EXPECT_EQ(message_lines(testing::internal::GetCapturedStderr()), expected);
}

TEST_F(dispatch, flows_get_ids_and_creation_stamps_in_order) {
    tcp_conversation a(demux, 40018), b(demux, 40019);
    a.client_sends(1, TH_SYN);
    b.client_sends(1, TH_SYN);
    a.server_sends(1, TH_SYN | TH_ACK);
    EXPECT_EQ(a.client_flow()->myflow.id, 0u);
    EXPECT_EQ(b.client_flow()->myflow.id, 1u);
    EXPECT_EQ(a.server_flow()->myflow.id, 2u);
    EXPECT_EQ(a.server_flow()->out().file.age, 2u);
    EXPECT_EQ(demux.packet_time, 3u);
    EXPECT_EQ(demux.flow_counter, 3u);
}

}  // namespace

namespace {

class idle_timeout : public ::testing::Test, public demux_fixture {};

// A flow quiet for longer than -I ends as at its FIN: its file is complete,
// and a later segment on its key starts the next connection, whose file
// begins at that segment.
TEST_F(idle_timeout, a_quiet_flow_ends_and_a_later_segment_starts_the_next_connection) {
    demux.settings.idle_timeout_seconds = 30;
    tcp_conversation quiet(demux, 42100), busy(demux, 42101);
    quiet.client_sends(1, TH_ACK, "before;");
    tcpip *first = quiet.client_flow();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 40; i++) busy.client_sends(uint32_t(1 + i), TH_ACK, "b");
    busy.ts.seconds = quiet.ts.seconds = 1000 + 40;
    busy.client_sends(41, TH_ACK, "b");
    EXPECT_EQ(quiet.client_flow(), nullptr);  // ended by the busy flow's clock
    EXPECT_NE(busy.client_flow(), nullptr);
    quiet.client_sends(8, TH_ACK, "after");
    tcpip *second = quiet.client_flow();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->myflow.connection_count, 1u);
    demux.close_all();
    EXPECT_EQ(read_file(quiet.client_file(0)), "before;");
    EXPECT_EQ(read_file(quiet.client_file(1)), "after");
}

// Exactly the timeout is not more than it; the clock stepping back ends
// nothing; without -I nothing ends however long the silence. The seconds
// are counted whole, the fractions left out, at any precision.
TEST_F(idle_timeout, only_a_silence_longer_than_the_timeout_ends_a_flow) {
    struct silence_case {
        int64_t timeout;               // 0: off
        long silence;                  // whole seconds between the two segments
        uint32_t first_ns, second_ns;  // the fractions of the two segments' seconds
        bool ended;
    };
    const silence_case cases[] = {
        {30, 30, 0, 0, false},
        {30, 31, 0, 0, true},
        {30, -500, 0, 0, false},
        {0, 1000000, 0, 0, false},
        {1, 2, 0, 0, true},
        // Nearly 31 s that count as 30, and barely 30 s that count as 31.
        {30, 30, 0, 999999999, false},
        {30, 31, 999999999, 0, true},
    };
    uint16_t port = 42200;
    for (const silence_case &c : cases) {
        SCOPED_TRACE(port);
        demux.settings.idle_timeout_seconds = c.timeout;
        tcp_conversation conversation(demux, port++);
        conversation.ts.nanoseconds = c.first_ns;
        conversation.client_sends(1, TH_ACK, "one");
        tcpip *before = conversation.client_flow();
        conversation.ts.seconds += c.silence - 1;  // a segment already moves the clock by one
        conversation.ts.nanoseconds = c.second_ns;
        conversation.client_sends(4, TH_ACK, "two");
        tcpip *after = conversation.client_flow();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->myflow.connection_count, c.ended ? 1u : 0u);
        if (!c.ended) {
            EXPECT_EQ(after, before);
        }
        demux.remove_flow(conversation.client_key());
    }
}

}  // namespace
