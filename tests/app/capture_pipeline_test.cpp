// The stages after the input as the input loop drives them: the link type
// of each input chosen at its start, the -R rule handed to the flow
// stage, frames decoded into flows and counted, and a wait of the input
// bringing queued writes and ends to disk.
#include "app/capture_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decode/decap_chain.h"
#include "tcp_feed.h"

namespace {

class capture_pipeline_test : public ::testing::Test, public demux_fixture {
protected:
    capture_pipeline_test() { demux.start_new_connections = false; }

    // Starts an input of the link type; its error text, empty when it started.
    std::string start(int datalink_type, bool start_new_connections = true) {
        std::string error;
        if (pipeline.start_input(datalink_type, "input0", start_new_connections, &error)) return "";
        EXPECT_FALSE(error.empty());
        return error;
    }
    void feed(const bytes &frame_bytes, uint32_t caplen) {
        capture_frame frame;
        frame.time.seconds = 1000;
        frame.caplen = caplen;
        frame.wirelen = uint32_t(frame_bytes.size());
        frame.bytes = frame_bytes.data();
        pipeline.take_frame(frame);
    }
    void feed(const bytes &frame_bytes) { feed(frame_bytes, uint32_t(frame_bytes.size())); }

    packet_decoder decoder{demux};
    capture_pipeline pipeline{decoder, demux, false};
};

bytes ethernet_tcp(uint16_t sport, uint32_t seq, uint8_t flags, const std::string &payload) {
    return ethernet_frame(0x0800, ipv4_tcp_packet("10.0.0.1", "10.0.0.2", sport, 80, seq, flags, payload));
}

TEST_F(capture_pipeline_test, an_unknown_link_type_is_refused_with_its_input_named) {
    std::string error;
    EXPECT_FALSE(pipeline.start_input(147, "eth9", true, &error));
    EXPECT_EQ(error, "sorry - unknown datalink type 147 on interface eth9");
    error.clear();
    EXPECT_FALSE(decodable_link_type(-1, "capture.pcap", &error));
    EXPECT_EQ(error, "sorry - unknown datalink type -1 on interface capture.pcap");
    for (int known : {0, 1, 6, 9, 12, 101, 104, 113, 228, 229, 276}) {
        SCOPED_TRACE(known);
        EXPECT_EQ(start(known), "");
        error.clear();
        EXPECT_TRUE(decodable_link_type(known, "capture.pcap", &error));
        EXPECT_EQ(error, "");
    }
}

// Each input's frames are decoded by its own link type's decoder: a frame
// read as another link type's would land at the wrong bytes.
TEST_F(capture_pipeline_test, each_input_is_decoded_by_its_own_link_type) {
    tcp_conversation c(demux, 45000);
    ASSERT_EQ(start(1), "");
    feed(ethernet_tcp(45000, 1, TH_ACK, "over ethernet;"));
    ASSERT_EQ(start(101), "");
    feed(ipv4_tcp_packet("10.0.0.1", "10.0.0.2", 45000, 80, 15, TH_ACK, "raw;"));
    ASSERT_EQ(start(0), "");
    bytes null_frame = {2, 0, 0, 0};  // AF_INET, in the byte order of the host that wrote it
    bytes ip = ipv4_tcp_packet("10.0.0.1", "10.0.0.2", 45000, 80, 19, TH_ACK, "null");
    null_frame.insert(null_frame.end(), ip.begin(), ip.end());
    feed(null_frame);
    demux.close_all();
    EXPECT_EQ(read_file(c.client_file()), "over ethernet;raw;null");
    EXPECT_EQ(decoder.drops.total(), 0u);
    EXPECT_EQ(pipeline.packets_read(), 3u);
}

// A -R input finishes the flows already open and starts none; the input
// after it starts them again.
TEST_F(capture_pipeline_test, an_input_that_only_finishes_starts_no_flow) {
    tcp_conversation open(demux, 45010), unseen(demux, 45011);
    ASSERT_EQ(start(1, true), "");
    feed(ethernet_tcp(45010, 1, TH_ACK, "begun;"));
    ASSERT_EQ(start(1, false), "");
    feed(ethernet_tcp(45010, 7, TH_ACK, "finished"));
    feed(ethernet_tcp(45011, 1, TH_ACK, "dropped"));
    EXPECT_EQ(unseen.client_flow(), nullptr);
    EXPECT_EQ(demux.drops[drop_reason::no_flow_to_finish], 1u);
    ASSERT_EQ(start(1, true), "");
    feed(ethernet_tcp(45011, 1, TH_ACK, "kept"));
    demux.close_all();
    EXPECT_EQ(read_file(open.client_file()), "begun;finished");
    EXPECT_EQ(read_file(unseen.client_file()), "kept");
    EXPECT_EQ(demux.drops.total(), 1u);
}

// A conflict names its copies by frame number, counted over every frame
// the readers hand on, also those that carry no segment.
TEST_F(capture_pipeline_test, a_conflict_names_the_frames_of_both_copies) {
    tcp_conversation flow(demux, 45015);
    ASSERT_EQ(start(1, true), "");
    feed(ethernet_tcp(45015, 1, TH_ACK, "abcd"));
    feed(ethernet_frame(0x0806, bytes(28, 0)));
    feed(ethernet_tcp(45015, 3, TH_ACK, "XY"));
    ASSERT_NE(flow.client_flow(), nullptr);
    ASSERT_NE(flow.client_flow()->out().overlap, nullptr);
    const overlap_facts &facts = flow.client_flow()->out().overlap->facts;
    ASSERT_EQ(facts.listed.size(), 1u);
    EXPECT_EQ(facts.listed[0].earlier.origin.frame_number, 1u);
    EXPECT_EQ(facts.listed[0].later.origin.frame_number, 3u);
    EXPECT_EQ(facts.listed[0].later.origin.hop_limit, 64u);  // as ipv4_tcp_packet makes them
    EXPECT_TRUE(facts.listed[0].later.origin.has_ip_id);
}

TEST_F(capture_pipeline_test, every_frame_is_counted_also_those_dropped) {
    ASSERT_EQ(start(1), "");
    const bytes arp = ethernet_frame(0x0806, bytes(28, 0));
    const bytes stored = ethernet_tcp(45020, 1, TH_ACK, "x");
    struct {
        const char *what;
        bytes frame;
        uint32_t caplen;
    } frames[] = {
        {"a segment stored", stored, uint32_t(stored.size())},
        {"not IP", arp, uint32_t(arp.size())},
        {"cut inside the link header", stored, 6},
        {"cut inside the IP header", stored, 20},
        {"no bytes at all", stored, 0},
    };
    for (const auto &f : frames) feed(f.frame, f.caplen);
    EXPECT_EQ(pipeline.packets_read(), 5u);
    EXPECT_EQ(decoder.drops.total(), 4u);
    EXPECT_EQ(demux.flow_map.size(), 1u);
}

// With writer threads the bytes of a segment reach the file later; a wait
// of the input brings every queued write and every waiting end to disk
// without closing the open flows.
TEST_F(capture_pipeline_test, a_wait_of_the_input_brings_queued_writes_and_ends_to_disk) {
    demux.ring.start_writers(3);
    ASSERT_EQ(demux.ring.writers.threads(), 3u);
    // Shared, so that the fixture's own end of the remaining flows never
    // reaches a destroyed list.
    auto ended = std::make_shared<std::vector<std::string>>();
    demux.ends.handler.ended = [ended](const ended_flow &flow) { ended->push_back(flow.output.flow_pathname); };
    ASSERT_EQ(start(1), "");
    tcp_conversation open(demux, 45030), finished(demux, 45031);
    const std::string piece(3000, 'p');
    std::string expected;
    for (uint32_t i = 0; i < 200; i++) {
        feed(ethernet_tcp(45030, 1 + i * uint32_t(piece.size()), TH_ACK, piece));
        feed(ethernet_tcp(45031, 1 + i * uint32_t(piece.size()), TH_ACK, piece));
        expected += piece;
    }
    feed(ethernet_tcp(45031, 1 + 200 * uint32_t(piece.size()), TH_ACK | TH_FIN, ""));
    pipeline.input_waits();
    EXPECT_EQ(read_file(open.client_file()), expected);
    EXPECT_EQ(read_file(finished.client_file()), expected);
    EXPECT_EQ(*ended, std::vector<std::string>{finished.client_file()});
    EXPECT_EQ(demux.ends.waiting(), 0u);
    ASSERT_NE(open.client_flow(), nullptr);
    feed(ethernet_tcp(45030, 1 + 200 * uint32_t(piece.size()), TH_ACK, "more"));
    pipeline.input_waits();
    EXPECT_EQ(read_file(open.client_file()), expected + "more");
}

}  // namespace
