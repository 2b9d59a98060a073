// The shard check between decoding and the flow stage: a segment goes on
// when its connection falls in this run's shard, and is counted otherwise.
// The hash is of the connection, both directions alike, with a fixed key,
// so every shard of a run, on any host, draws the same partition.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "decode/segment_sink.h"
#include "shard/shard_settings.h"

class tcpdemux;

// SipHash-2-4, under the published key "brisand-shard-k1" (its 16 ASCII
// bytes), of the connection's endpoints in a fixed order: the lower of
// (address, port) first, addresses compared as bytes in network order and
// then ports. Each endpoint is its address (4 bytes for IPv4, 16 for IPv6)
// and its port, 2 bytes big-endian.
uint64_t connection_hash(const ipaddr &a, uint16_t a_port, const ipaddr &b, uint16_t b_port, uint16_t family);

class shard_filter : public segment_sink {
public:
    shard_filter(tcpdemux &demux_, const shard_settings &settings_);

    // Every segment whose TCP header names no connection goes on as well:
    // the flow stage drops it in every shard alike, so its count is the
    // same in each.
    void take_segment(const tcp_segment &segment) override;

    uint64_t kept_segments = 0;   // segments of this shard's connections
    uint64_t other_segments = 0;  // segments left to the other shards
    // A segment came with an earlier capture time than one before it:
    // idle ends (-I) then depend on flows of other shards, which this run
    // does not hold.
    bool times_stepped_back = false;

private:
    tcpdemux &demux;
    const shard_settings settings;
    struct timeval latest {};  // the latest capture time seen, at microseconds
};
