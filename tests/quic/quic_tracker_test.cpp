// The QUIC stage over real datagrams (tests/data/quic): connections found
// by their IDs and addresses, named like flows, ended at the idle timeout
// or the run's end, kept or left by the shard check; other UDP counted.
#include "quic/quic_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic_capture_datagrams.h"

namespace {

struct tracker_run {
    explicit tracker_run(int64_t idle_seconds = 0) {
        settings.files = false;
        settings.filename_template = "%A.%a-%B.%b%C%c";
        settings.idle_timeout_seconds = idle_seconds;
        tracker.reset(new quic_tracker(settings, nullptr, nullptr));
        tracker->connection_ended = [this](quic_connection_facts &&facts) { ended.push_back(std::move(facts)); };
    }
    void feed(const std::vector<captured_datagram> &datagrams, int64_t shift_seconds = 0) {
        for (const captured_datagram &d : datagrams) {
            udp_datagram shifted = d.view();
            shifted.time.seconds += shift_seconds;
            tracker->take_datagram(shifted);
        }
    }
    quic_settings settings;
    std::unique_ptr<quic_tracker> tracker;
    std::vector<quic_connection_facts> ended;
};

TEST(quic_tracker, initials_without_keys_make_one_connection_with_its_hellos) {
    tracker_run run;
    const std::vector<captured_datagram> page = capture_datagrams(test_data("quic/page.pcap"));
    run.feed(page);
    run.tracker->end_all();
    ASSERT_EQ(1u, run.ended.size());
    const quic_connection_facts &f = run.ended[0];
    EXPECT_EQ("::1.59865-::1.08443-QUIC", f.name);
    EXPECT_EQ("localhost", f.sni);
    EXPECT_EQ(quic_decryption_status::initial_only, f.status);
    EXPECT_EQ(quic_decryption_reason::no_keys, f.reason);
    EXPECT_EQ(page.size(), f.datagrams);
    EXPECT_EQ(page.size(), f.named.packet_count);
    EXPECT_GT(f.failures[size_t(quic_packet_failure::no_keys)], 0u);
    EXPECT_EQ(0u, run.tracker->counts.not_quic);
    EXPECT_EQ(1u, run.tracker->counts.connections);
}

TEST(quic_tracker, the_idle_timeout_ends_a_connection_and_a_second_one_is_numbered) {
    tracker_run run(30);
    const std::vector<captured_datagram> page = capture_datagrams(test_data("quic/v2-initials.pcap"));
    run.feed(page);
    EXPECT_TRUE(run.ended.empty());
    // The same connection again, 100 seconds on: the first has been idle
    // past the timeout; the second on the same pair is named apart, and a
    // packet that only looked like an Initial before it numbers nothing.
    captured_datagram junk = page[0];
    junk.bytes[junk.bytes.size() / 2] ^= 1;
    udp_datagram junk_view = junk.view();
    junk_view.time.seconds += 99;
    run.tracker->take_datagram(junk_view);
    run.feed(page, 100);
    ASSERT_EQ(1u, run.ended.size());
    EXPECT_EQ(end_cause::idle, run.ended[0].named.ended_by);
    run.tracker->end_all();
    ASSERT_EQ(2u, run.ended.size());
    EXPECT_EQ("::1.59865-::1.08443c1-QUIC", run.ended[1].name);
    EXPECT_EQ(quic_version_2, run.ended[1].version);
    EXPECT_EQ(end_cause::end_of_run, run.ended[1].named.ended_by);
}

TEST(quic_tracker, a_server_packet_captured_before_the_client_initial_is_held_and_read) {
    const std::vector<captured_datagram> page = capture_datagrams(test_data("quic/page.pcap"));
    tracker_run in_order;
    in_order.feed(page);
    in_order.tracker->end_all();
    std::vector<captured_datagram> reordered = page;
    std::swap(reordered[0], reordered[2]);  // the server's first datagram before the client's two
    tracker_run run;
    run.feed(reordered);
    run.tracker->end_all();
    ASSERT_EQ(1u, run.ended.size());
    EXPECT_EQ(1u, run.tracker->counts.held_then_read);
    EXPECT_EQ(0u, run.tracker->counts.no_connection);
    EXPECT_EQ(in_order.ended[0].server_packets, run.ended[0].server_packets);
    EXPECT_EQ(in_order.ended[0].failed_packets, run.ended[0].failed_packets);
    EXPECT_EQ(in_order.ended[0].cipher_suite, run.ended[0].cipher_suite);
    EXPECT_EQ(in_order.ended[0].named.tlast.seconds, run.ended[0].named.tlast.seconds);
}

TEST(quic_tracker, held_packets_are_bounded_and_counted) {
    tracker_run run;
    captured_datagram d = capture_datagrams(test_data("quic/page.pcap"))[2];  // a server Initial: no connection
    for (size_t i = 0; i < quic_max_held_datagrams + 5; i++) run.tracker->take_datagram(d.view());
    EXPECT_EQ(5u, run.tracker->counts.no_connection);  // the oldest let go, counted
    d.datagram.time.seconds += quic_held_seconds + 2;
    d.bytes = "not quic";
    run.tracker->take_datagram(d.view());  // later: the rest let go for their age
    EXPECT_EQ(quic_max_held_datagrams + 5, run.tracker->counts.no_connection);
    run.tracker->end_all();
    EXPECT_TRUE(run.ended.empty());
}

TEST(quic_tracker, another_shards_connection_is_followed_and_not_recorded) {
    tracker_run run;
    run.tracker->in_this_shard = [](const flow_addr &) { return false; };
    const std::vector<captured_datagram> page = capture_datagrams(test_data("quic/page.pcap"));
    run.feed(page);
    run.tracker->end_all();
    EXPECT_TRUE(run.ended.empty());
    EXPECT_EQ(page.size(), run.tracker->counts.other_shard);
    EXPECT_EQ(0u, run.tracker->counts.not_quic);  // its datagrams were told apart all the same
}

TEST(quic_tracker, other_udp_is_counted) {
    std::vector<captured_datagram> page = capture_datagrams(test_data("quic/page.pcap"));
    struct other_case {
        const char *what;
        std::string payload;
        bool long_header;
    };
    const other_case cases[] = {
        {"empty", "", false},
        {"a short header of no connection", std::string("\x40\x01\x02\x03\x04\x05", 6), false},
        {"a version other than v1 and v2", std::string("\xc0\xff\x00\x00\x1d\x01\x01\x00", 8), false},
        {"an Initial that does not open",
         std::string("\xc0\x00\x00\x00\x01\x04"
                     "abcd"
                     "\x00\x00\x41\x00",
                     14) +
             std::string(256, '\0'),
         true},
    };
    for (const other_case &c : cases) {
        tracker_run one;
        captured_datagram d = page[0];
        d.bytes = c.payload;
        one.tracker->take_datagram(d.view());
        one.tracker->end_all();
        EXPECT_TRUE(one.ended.empty()) << c.what;
        EXPECT_EQ(c.long_header ? 0u : 1u, one.tracker->counts.not_quic) << c.what;
        EXPECT_EQ(c.long_header ? 1u : 0u, one.tracker->counts.no_connection) << c.what;
    }
}

}  // namespace
