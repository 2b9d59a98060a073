// Overlapping segments: which earlier write each stored byte is told to,
// what the comparison finds under each policy and thread count, what the
// -OVERLAP file holds, the listing bound and bytes that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/md5.h"
#include "flow/overlap_evidence.h"
#include "tcp_feed.h"

namespace {

copy_facts copy_of_frame(uint64_t frame) {
    copy_facts copy;
    copy.origin.frame_number = frame;
    copy.origin.hop_limit = uint8_t(frame);
    copy.origin.has_ip_id = true;
    copy.origin.ip_id = uint16_t(1000 + frame);
    copy.time = capture_time{int64_t(frame), 0};
    return copy;
}

stored_stretch stretch_of(uint64_t begin, uint64_t end) {
    stored_stretch stretch;
    stretch.begin = begin;
    stretch.end = end;
    return stretch;
}

// Each piece as "begin-end:frame", frame 0 for an unknown earlier copy.
std::vector<std::string> attributed(const write_history &history, uint64_t begin, uint64_t end) {
    std::vector<stored_stretch> pieces;
    history.attribute(stretch_of(begin, end), pieces);
    std::vector<std::string> texts;
    for (const stored_stretch &piece : pieces)
        texts.push_back(std::to_string(piece.begin) + "-" + std::to_string(piece.end) + ":" +
                        std::to_string(piece.earlier_known ? piece.earlier.origin.frame_number : 0));
    return texts;
}

TEST(write_history, each_byte_is_told_to_the_newest_write_that_covers_it) {
    struct write {
        uint64_t begin;
        uint32_t length;
    };
    const struct {
        const char *name;
        std::vector<write> writes;  // frames 1, 2, ... in this order
        uint64_t begin, end;
        std::vector<std::string> pieces;
    } cases[] = {
        {"across two writes", {{0, 10}, {10, 10}}, 5, 15, {"5-10:1", "10-15:2"}},
        {"a later write inside an earlier one", {{0, 20}, {5, 5}}, 0, 20, {"0-5:1", "5-10:2", "10-20:1"}},
        {"a retransmission over its original", {{0, 10}, {0, 10}}, 2, 8, {"2-8:2"}},
        {"past the remembered writes", {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {40, 10}}, 5, 15, {"5-10:0", "10-15:2"}},
        {"nothing remembered there", {{100, 10}}, 0, 10, {"0-10:0"}},
    };
    for (const auto &c : cases) {
        write_history history;
        uint64_t frame = 1;
        for (const write &w : c.writes) history.note(w.begin, w.length, copy_of_frame(frame++));
        EXPECT_EQ(attributed(history, c.begin, c.end), c.pieces) << c.name;
    }
}

// A flow that overlapped remembers more from then on, and keeps the few
// writes it remembered before.
TEST(write_history, deepening_keeps_what_was_remembered) {
    write_history history;
    for (uint64_t i = 0; i < 6; i++) history.note(10 * i, 10, copy_of_frame(i + 1));
    history.deepen();
    for (uint64_t i = 6; i < 40; i++) history.note(10 * i, 10, copy_of_frame(i + 1));
    EXPECT_EQ(attributed(history, 15, 25), (std::vector<std::string>{"15-20:0", "20-25:3"}));
    history.deepen();  // a second overlap changes nothing
    EXPECT_EQ(attributed(history, 395, 400), (std::vector<std::string>{"395-400:40"}));
}

TEST(write_history, a_stretch_not_known_to_be_stored_passes_whole) {
    write_history history;
    history.note(0, 10, copy_of_frame(1));
    stored_stretch unknown = stretch_of(0, 10);
    unknown.comparable = false;
    std::vector<stored_stretch> pieces;
    history.attribute(unknown, pieces);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_FALSE(pieces[0].comparable);
    EXPECT_FALSE(pieces[0].earlier_known);
}

TEST(overlap_check, bytes_that_cannot_be_read_are_unchecked) {
    writer_pool writers;
    flow_file file;  // never opened: fd -1
    overlap_facts facts;
    overlap_check check(writers, working_directory(), file, facts, true);
    const std::string later = "abcdef";
    check.add(stretch_of(0, 6), reinterpret_cast<const uint8_t *>(later.data()));
    check.run();
    EXPECT_EQ(facts.unchecked_bytes, 6u);
    EXPECT_EQ(facts.conflicts + facts.identical, 0u);
    EXPECT_TRUE(facts.losing_path.empty());
}

std::string md5_of(const std::string &bytes) {
    context_md5_t context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    unsigned char digest[md5_t::SIZE];
    MD5Final(digest, &context);
    char hex[md5_t::SIZE * 2 + 1];
    return md5_t::makehex(hex, sizeof hex, digest, sizeof digest);
}

class overlapping_storage : public ::testing::Test, public demux_fixture {
protected:
    tcpip *new_flow(uint16_t port) {
        const flow_addr key(ipv4_address(10, 0, 0, 1), ipv4_address(10, 0, 0, 2), port, 80, family_ipv4);
        return demux.create_tcpip(key, flow::NO_VLAN, 1000, capture_time{1, 0}, 0);
    }
    // Frame n arrives at second n.
    static void store_at(tcpip *tcp, uint32_t offset, const std::string &payload, uint64_t frame) {
        tcp->myflow.tlast = capture_time{int64_t(frame), 0};
        tcp->store_packet(reinterpret_cast<const uint8_t *>(payload.data()), uint32_t(payload.size()),
                          tcp->isn + offset, 0, copy_of_frame(frame).origin);
    }
    const overlap_facts &facts_when_written(tcpip *tcp) {
        static const overlap_facts none;
        demux.ring.wait_written(tcp->out().file);
        return tcp->out().overlap ? tcp->out().overlap->facts : none;
    }
};

// One segment over stored bytes, new bytes, stored bytes and new again,
// then an identical retransmission: the two policies keep different
// copies, and the comparison finds the same either way.
TEST_F(overlapping_storage, each_policy_keeps_its_copy_and_records_both) {
    const struct {
        overlap_policy policy;
        unsigned threads;
        const char *file;
        std::string losing;
    } cases[] = {
        {overlap_policy::last, 0, "01abcdefghijklmnopqrstuv",
         std::string("\0\0"
                     "23456789"
                     "\0\0\0\0\0\0\0\0\0\0"
                     "xx",
                     22)},
        {overlap_policy::first, 0, "0123456789ijklmnopqrxxuv",
         std::string("\0\0"
                     "abcdefgh"
                     "\0\0\0\0\0\0\0\0\0\0"
                     "st",
                     22)},
        {overlap_policy::last, 4, "01abcdefghijklmnopqrstuv",
         std::string("\0\0"
                     "23456789"
                     "\0\0\0\0\0\0\0\0\0\0"
                     "xx",
                     22)},
        {overlap_policy::first, 4, "0123456789ijklmnopqrxxuv",
         std::string("\0\0"
                     "abcdefgh"
                     "\0\0\0\0\0\0\0\0\0\0"
                     "st",
                     22)},
    };
    uint16_t port = 45000;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.policy == overlap_policy::first ? "first" : "last") + " -j " +
                     std::to_string(c.threads));
        demux.settings.overlap = c.policy;
        demux.settings.overlap_bytes = true;
        if (c.threads) demux.ring.start_writers(c.threads);
        tcpip *tcp = new_flow(port++);
        store_at(tcp, 0, "0123456789", 1);
        store_at(tcp, 20, "xx", 2);
        store_at(tcp, 2, "abcdefghijklmnopqrstuv", 3);
        store_at(tcp, 0, "01", 4);
        const overlap_facts &facts = facts_when_written(tcp);
        EXPECT_EQ(read_file(tcp->path()), c.file);
        EXPECT_EQ(read_file(tcp->path() + "-OVERLAP"), c.losing);
        EXPECT_EQ(facts.kept, c.policy);
        EXPECT_EQ(facts.conflicts, 2u);
        EXPECT_EQ(facts.conflict_bytes, 10u);
        EXPECT_EQ(facts.identical, 1u);
        EXPECT_EQ(facts.identical_bytes, 2u);
        EXPECT_EQ(facts.unchecked_bytes, 0u);
        ASSERT_EQ(facts.listed.size(), 2u);
        const overlap_conflict &first = facts.listed[0], &second = facts.listed[1];
        EXPECT_EQ((std::vector<uint64_t>{first.offset, first.length, first.earlier.origin.frame_number,
                                         first.later.origin.frame_number}),
                  (std::vector<uint64_t>{2, 8, 1, 3}));
        EXPECT_EQ((std::vector<uint64_t>{second.offset, second.length, second.earlier.origin.frame_number,
                                         second.later.origin.ip_id, uint64_t(second.later.time.seconds)}),
                  (std::vector<uint64_t>{20, 2, 2, 1003, 3}));
        EXPECT_TRUE(first.earlier_known && second.earlier_known);
        EXPECT_EQ(first.earlier_md5, md5_of("23456789"));
        EXPECT_EQ(first.later_md5, md5_of("abcdefgh"));
        EXPECT_EQ(second.later_md5, md5_of("st"));
        demux.close_all();
        demux.flow_map_clear();
        demux.ring.writers.stop();
    }
}

// A segment past every stored byte makes no check, so the common case
// stays one comparison; only a flow that overlapped has facts.
TEST_F(overlapping_storage, segments_in_order_and_after_a_gap_make_no_check) {
    tcpip *tcp = new_flow(45100);
    store_at(tcp, 0, "abc", 1);
    store_at(tcp, 3, "def", 2);
    store_at(tcp, 10, "ghi", 3);  // after a gap
    store_at(tcp, 6, "wxyz", 4);  // into the gap, touching both sides
    EXPECT_EQ(tcp->out().overlap, nullptr);
}

TEST_F(overlapping_storage, conflicts_past_the_listed_ones_are_counted) {
    tcpip *tcp = new_flow(45200);
    const size_t segments = overlap_facts::max_listed_conflicts + 6;
    for (size_t i = 0; i < segments; i++) store_at(tcp, uint32_t(i), "a", i + 1);
    for (size_t i = 0; i < segments; i++) store_at(tcp, uint32_t(i), "b", segments + i + 1);
    const overlap_facts &facts = facts_when_written(tcp);
    EXPECT_EQ(facts.conflicts, segments);
    EXPECT_EQ(facts.conflict_bytes, segments);
    ASSERT_EQ(facts.listed.size(), overlap_facts::max_listed_conflicts);
    EXPECT_EQ(facts.listed.back().offset, overlap_facts::max_listed_conflicts - 1);
    // The first overlap found only the last four writes remembered: the
    // record says it knows the earlier copy's bytes only.
    EXPECT_FALSE(facts.listed[0].earlier_known);
    EXPECT_EQ(facts.listed[0].earlier_md5, md5_of("a"));
}

}  // namespace
