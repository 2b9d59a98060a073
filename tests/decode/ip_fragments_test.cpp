// Fragment reassembly: orders, duplicates, overlaps, the timeout and the
// memory cap, for IPv4 and IPv6 keys.
#include "decode/ip_fragments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A payload whose every byte says where it stands.
std::vector<uint8_t> payload_of(size_t length) {
    std::vector<uint8_t> p(length);
    for (size_t i = 0; i < length; i++) p[i] = uint8_t(i * 7 + i / 256);
    return p;
}

struct piece_spec {
    uint32_t id;
    uint32_t begin;
    uint32_t end;
    bool more;
};

fragment_piece make_piece(const std::vector<uint8_t> &payload, const piece_spec &spec, uint16_t family = 2) {
    fragment_piece piece;
    piece.data = payload.data() + spec.begin;
    piece.length = spec.end - spec.begin;
    piece.src[0] = 10;
    piece.dst[0] = 11;
    piece.family = family;
    piece.protocol = 6;
    piece.id = spec.id;
    piece.offset = spec.begin;
    piece.more = spec.more;
    piece.header_bytes = family == 2 ? 20 : 48;
    return piece;
}

struct order_case {
    const char *name;
    std::vector<piece_spec> pieces;   // of datagrams 1 and 2, both 1000 bytes
    size_t completed;                 // datagrams handed on whole
    std::vector<const char *> drops;  // reasons counted, in order of the reason list
};

const order_case order_cases[] = {
    {"in order", {{1, 0, 400, true}, {1, 400, 800, true}, {1, 800, 1000, false}}, 1, {}},
    {"reverse", {{1, 800, 1000, false}, {1, 400, 800, true}, {1, 0, 400, true}}, 1, {}},
    {"middle first", {{1, 400, 800, true}, {1, 800, 1000, false}, {1, 0, 400, true}}, 1, {}},
    {"interleaved",
     {{1, 0, 400, true},
      {2, 800, 1000, false},
      {1, 800, 1000, false},
      {2, 0, 400, true},
      {2, 400, 800, true},
      {1, 400, 800, true}},
     2,
     {}},
    {"exact duplicate ignored",
     {{1, 0, 400, true}, {1, 0, 400, true}, {1, 400, 1000, false}},
     1,
     {"fragment_duplicate"}},
    {"overlap drops the datagram",
     {{1, 0, 400, true}, {1, 392, 800, true}, {1, 800, 1000, false}, {1, 400, 800, true}},
     0,
     {"fragment_overlap"}},
    {"piece inside another", {{1, 0, 800, true}, {1, 400, 408, true}}, 0, {"fragment_overlap"}},
    {"second, different end", {{1, 800, 1000, false}, {1, 800, 1008, false}}, 0, {"fragment_overlap"}},
    {"piece past the end", {{1, 400, 600, false}, {1, 600, 800, true}}, 0, {"fragment_overlap"}},
    {"middle piece not a multiple of 8", {{1, 0, 399, true}}, 0, {"fragment_malformed"}},
    {"a lone first piece is not a datagram", {{1, 0, 400, true}}, 0, {}},
};

std::vector<std::string> counted(const drop_counters &drops) {
    std::vector<std::string> names;
    for (size_t i = 0; i < drop_reason_count; i++)
        for (uint64_t n = 0; n < drops.counts[i]; n++) names.push_back(drop_reason_name(drop_reason(i)));
    return names;
}

TEST(ip_fragments, reassembles_in_any_order_and_drops_what_contradicts) {
    const std::vector<uint8_t> payload = payload_of(1000);
    for (uint16_t family : {uint16_t(2), uint16_t(23)}) {
        for (const order_case &test : order_cases) {
            SCOPED_TRACE(std::string(test.name) + (family == 2 ? " IPv4" : " IPv6"));
            ip_fragments fragments;
            drop_counters drops;
            size_t completed = 0;
            for (const piece_spec &spec : test.pieces) {
                std::vector<uint8_t> whole;
                fragment_result result = fragments.add(make_piece(payload, spec, family), 100, drops, whole);
                if (result.outcome == fragment_outcome::dropped) drops.add(result.reason);
                if (result.outcome != fragment_outcome::complete) continue;
                completed++;
                EXPECT_EQ(6, result.protocol);
                EXPECT_EQ(payload, whole);
            }
            EXPECT_EQ(test.completed, completed);
            std::vector<std::string> expected(test.drops.begin(), test.drops.end());
            EXPECT_EQ(expected, counted(drops));
            fragments.drop_all(drops);
            EXPECT_TRUE(fragments.empty());
            EXPECT_EQ(0u, fragments.memory_bytes());
        }
    }
}

// IPv4 keys carry the protocol, IPv6 keys do not (RFC 791, RFC 8200).
TEST(ip_fragments, keys_follow_each_version) {
    const std::vector<uint8_t> payload = payload_of(16);
    for (uint16_t family : {uint16_t(2), uint16_t(23)}) {
        ip_fragments fragments;
        drop_counters drops;
        std::vector<uint8_t> whole;
        fragment_piece first = make_piece(payload, {5, 0, 8, true}, family);
        fragment_piece last = make_piece(payload, {5, 8, 16, false}, family);
        last.protocol = 17;
        fragments.add(first, 1, drops, whole);
        fragment_result result = fragments.add(last, 1, drops, whole);
        if (family == 2) {
            EXPECT_EQ(fragment_outcome::pending, result.outcome);
            EXPECT_EQ(2u, fragments.pending());
        } else {
            EXPECT_EQ(fragment_outcome::complete, result.outcome);
            EXPECT_EQ(6, result.protocol);  // the first piece's next header
        }
    }
}

TEST(ip_fragments, incomplete_datagrams_time_out_in_capture_time) {
    const std::vector<uint8_t> payload = payload_of(1000);
    ip_fragments fragments;
    drop_counters drops;
    std::vector<uint8_t> whole;
    fragments.add(make_piece(payload, {1, 0, 400, true}), 1000, drops, whole);
    fragments.add(make_piece(payload, {2, 0, 400, true}), 1020, drops, whole);
    fragments.expire(1030, drops);
    EXPECT_EQ(2u, fragments.pending());
    fragments.expire(1031, drops);  // datagram 1 is 31 s old
    EXPECT_EQ(1u, fragments.pending());
    // Its last piece now starts a new datagram instead of completing the old.
    fragment_result late = fragments.add(make_piece(payload, {1, 400, 1000, false}), 1031, drops, whole);
    EXPECT_EQ(fragment_outcome::pending, late.outcome);
    EXPECT_EQ(1u, drops[drop_reason::fragment_timeout]);
    fragments.drop_all(drops);
    EXPECT_EQ(2u, drops[drop_reason::fragment_incomplete_at_end]);
}

// A flood of first pieces, each of a new datagram, never grows the held
// memory past the cap: the oldest go first, and the newest are still held.
TEST(ip_fragments, a_flood_stays_under_the_memory_cap) {
    const size_t cap_bytes = 256 * 1024;
    const std::vector<uint8_t> payload = payload_of(1480);
    ip_fragments fragments(cap_bytes);
    drop_counters drops;
    std::vector<uint8_t> whole;
    const uint32_t flood = 20000;
    for (uint32_t id = 0; id < flood; id++) {
        fragments.add(make_piece(payload, {id, 0, 1480, true}), 5, drops, whole);
        ASSERT_LE(fragments.memory_bytes(), cap_bytes) << id;
    }
    EXPECT_GT(drops[drop_reason::fragment_memory_cap], flood - 200);
    EXPECT_EQ(flood, drops[drop_reason::fragment_memory_cap] + fragments.pending());
    // The newest datagram is among those held: its last piece completes it.
    fragment_result result =
        fragments.add(make_piece(payload_of(1488), {flood - 1, 1480, 1488, false}), 5, drops, whole);
    EXPECT_EQ(fragment_outcome::complete, result.outcome);
}

TEST(ip_fragments, reassembled_length_is_bounded) {
    const std::vector<uint8_t> payload = payload_of(65536);
    struct limit_case {
        uint16_t family;
        uint32_t header_bytes;
        uint32_t end;  // of the last piece
        bool dropped;
    };
    const limit_case cases[] = {
        {2, 20, 65515, false},  {2, 20, 65516, true},  {2, 60, 65476, true},
        {23, 48, 65527, false}, {23, 48, 65528, true}, {23, 64, 65520, true},
    };
    for (const limit_case &test : cases) {
        SCOPED_TRACE(test.end);
        ip_fragments fragments;
        drop_counters drops;
        std::vector<uint8_t> whole;
        fragment_piece last = make_piece(payload, {1, 65000, test.end, false}, test.family);
        last.header_bytes = test.header_bytes;
        fragment_result result = fragments.add(last, 1, drops, whole);
        EXPECT_EQ(test.dropped, result.outcome == fragment_outcome::dropped);
        if (test.dropped) {
            EXPECT_EQ(drop_reason::fragment_too_long, result.reason);
        }
    }
}

TEST(ip_fragments, a_piece_cut_by_the_snapshot_is_not_kept) {
    const std::vector<uint8_t> payload = payload_of(400);
    ip_fragments fragments;
    drop_counters drops;
    std::vector<uint8_t> whole;
    fragment_piece piece = make_piece(payload, {1, 0, 400, true});
    piece.cut = true;
    fragment_result result = fragments.add(piece, 1, drops, whole);
    EXPECT_EQ(fragment_outcome::dropped, result.outcome);
    EXPECT_EQ(drop_reason::fragment_truncated, result.reason);
    EXPECT_TRUE(fragments.empty());
}

}  // namespace
