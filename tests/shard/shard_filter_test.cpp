// The shard check: one connection, both directions, in one shard; the
// partition fixed by the published key; segments of other shards counted
// and still driving the idle clock; unnamed segments dropped in every shard.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/keyed_hash.h"
#include "shard/shard_filter.h"
#include "tcp_feed.h"

namespace {

ipaddr ipv6_address(uint8_t last) {
    uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
    bytes[15] = last;
    return ipaddr(bytes);
}

tcp_segment segment_of(const bytes &tcp_bytes, const ipaddr &src, const ipaddr &dst, time_t second,
                       uint16_t family = family_ipv4) {
    tcp_segment segment;
    segment.time = {second, 0};
    segment.bytes = byte_view{tcp_bytes.data(), tcp_bytes.size()};
    segment.src = src;
    segment.dst = dst;
    segment.family = family;
    return segment;
}

TEST(connection_hash, both_directions_alike_and_endpoints_in_full) {
    const ipaddr a = ipv4_address(10, 0, 0, 1), b = ipv4_address(10, 0, 0, 2);
    EXPECT_EQ(connection_hash(a, 1234, b, 80, family_ipv4), connection_hash(b, 80, a, 1234, family_ipv4));
    // Same address on both ends: the ports alone order them.
    EXPECT_EQ(connection_hash(a, 1, a, 2, family_ipv4), connection_hash(a, 2, a, 1, family_ipv4));
    const ipaddr c = ipv6_address(1), d = ipv6_address(2);
    EXPECT_EQ(connection_hash(c, 443, d, 5000, family_ipv6), connection_hash(d, 5000, c, 443, family_ipv6));
    // Swapping the ports between the ends is another connection.
    EXPECT_NE(connection_hash(a, 1234, b, 80, family_ipv4), connection_hash(a, 80, b, 1234, family_ipv4));
    EXPECT_NE(connection_hash(c, 443, d, 5000, family_ipv6),
              connection_hash(c, 443, ipv6_address(3), 5000, family_ipv6));
}

// What another program needs to draw the same partition: SipHash-2-4
// under the text "brisand-shard-k1" of the lower endpoint, then the higher.
TEST(connection_hash, is_siphash_under_the_published_key) {
    siphash_key key;
    const char text[] = "brisand-shard-k1";
    for (int i = 7; i >= 0; i--) {
        key.k0 = key.k0 << 8 | uint8_t(text[i]);
        key.k1 = key.k1 << 8 | uint8_t(text[8 + i]);
    }
    const uint8_t message[] = {10, 0, 0, 1, 0x04, 0xd2, 10, 0, 0, 2, 0x00, 0x50};
    const ipaddr a = ipv4_address(10, 0, 0, 1), b = ipv4_address(10, 0, 0, 2);
    EXPECT_EQ(siphash24(key, message, sizeof message), connection_hash(b, 80, a, 1234, family_ipv4));
}

TEST(shard_filter, keeps_its_connections_counts_the_others_and_numbers_all) {
    const uint32_t shards = 3;
    std::vector<uint64_t> kept(shards);
    for (uint32_t k = 0; k < shards; k++) {
        demux_fixture f;
        shard_filter filter(f.demux, shard_settings{k, shards});
        std::set<uint16_t> ports_kept;
        for (uint16_t port = 1000; port < 1060; port++) {
            const ipaddr client = ipv4_address(10, 0, 0, 1), server = ipv4_address(10, 0, 0, 2);
            bytes up = tcp_segment_bytes(port, 80, 1, 0x18, "up");
            bytes down = tcp_segment_bytes(80, port, 1, 0x18, "down");
            filter.take_segment(segment_of(up, client, server, 1));
            bool up_kept = f.demux.find_tcpip(flow_addr(client, server, port, 80, family_ipv4));
            filter.take_segment(segment_of(down, server, client, 1));
            bool down_kept = f.demux.find_tcpip(flow_addr(server, client, 80, port, family_ipv4));
            EXPECT_EQ(up_kept, down_kept) << port;
            if (up_kept) ports_kept.insert(port);
        }
        EXPECT_EQ(120u, f.demux.segments_seen);
        EXPECT_EQ(2 * ports_kept.size(), filter.kept_segments);
        EXPECT_EQ(120 - 2 * ports_kept.size(), filter.other_segments);
        kept[k] = filter.kept_segments;
    }
    EXPECT_EQ(120u, kept[0] + kept[1] + kept[2]);
    for (uint64_t count : kept) EXPECT_GT(count, 0u);
}

// A segment of another shard is at a moment of the run like any other:
// the flows it finds idle end there, as in a single run.
TEST(shard_filter, segments_of_other_shards_end_idle_flows) {
    demux_fixture f;
    f.demux.settings.idle_timeout_seconds = 5;
    const ipaddr client = ipv4_address(10, 0, 0, 1), server = ipv4_address(10, 0, 0, 2);
    // Two connections in different shards of two.
    uint16_t mine = 1000, other = 1001;
    while (connection_hash(client, other, server, 80, family_ipv4) % 2 ==
           connection_hash(client, mine, server, 80, family_ipv4) % 2)
        other++;
    shard_filter filter(f.demux,
                        shard_settings{uint32_t(connection_hash(client, mine, server, 80, family_ipv4) % 2), 2});
    bytes first = tcp_segment_bytes(mine, 80, 1, 0x18, "a");
    bytes later = tcp_segment_bytes(other, 80, 1, 0x18, "b");
    filter.take_segment(segment_of(first, client, server, 100));
    ASSERT_EQ(1u, f.demux.flow_map.size());
    filter.take_segment(segment_of(later, client, server, 110));
    EXPECT_EQ(1u, filter.other_segments);
    EXPECT_EQ(0u, f.demux.flow_map.size());
}

TEST(shard_filter, segments_that_name_no_connection_reach_every_shard) {
    bytes whole = tcp_segment_bytes(1234, 80, 1, 0x18, "x");
    bytes cut(whole.begin(), whole.begin() + 12);
    bytes no_offset = whole;
    no_offset[12] = 0;
    for (uint32_t k = 0; k < 2; k++) {
        demux_fixture f;
        shard_filter filter(f.demux, shard_settings{k, 2});
        const ipaddr a = ipv4_address(10, 0, 0, 1), b = ipv4_address(10, 0, 0, 2);
        filter.take_segment(segment_of(cut, a, b, 1));
        filter.take_segment(segment_of(no_offset, a, b, 1));
        EXPECT_EQ(1u, f.demux.drops[drop_reason::tcp_truncated]) << k;
        EXPECT_EQ(1u, f.demux.drops[drop_reason::tcp_bad_header_length]) << k;
        EXPECT_EQ(0u, filter.kept_segments + filter.other_segments);
        EXPECT_EQ(2u, f.demux.segments_seen);
    }
}

TEST(shard_filter, notes_capture_times_that_step_back) {
    demux_fixture f;
    shard_filter filter(f.demux, shard_settings{0, 1});
    bytes segment = tcp_segment_bytes(1234, 80, 1, 0x18, "x");
    const ipaddr a = ipv4_address(10, 0, 0, 1), b = ipv4_address(10, 0, 0, 2);
    filter.take_segment(segment_of(segment, a, b, 5));
    filter.take_segment(segment_of(segment, a, b, 5));
    // Back by nanoseconds within one microsecond: no idle end, which counts
    // whole seconds, can change by it.
    tcp_segment finer = segment_of(segment, a, b, 5);
    finer.time.nanoseconds = 2999;
    filter.take_segment(finer);
    finer.time.nanoseconds = 2001;
    filter.take_segment(finer);
    EXPECT_FALSE(filter.times_stepped_back);
    filter.take_segment(segment_of(segment, a, b, 4));
    EXPECT_TRUE(filter.times_stepped_back);
}

}  // namespace
