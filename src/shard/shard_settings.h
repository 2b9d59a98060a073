// --shard K/N: which part of a run's connections this run keeps.
#pragma once

#include <cstdint>

#include "decode/drop_counters.h"

struct shard_settings {
    uint32_t index = 0;  // K, from 0
    uint32_t count = 0;  // N; 0 when the run is not a shard
    bool enabled() const { return count != 0; }
};

// More shards than this is a typing error, not a plan: each shard reads
// every input whole.
constexpr uint32_t most_shards = 1u << 16;

// Drops counted before a segment's shard is known are counted by every
// shard alike (each decodes every frame, and a segment whose TCP header
// names no connection goes to every shard's flow stage): a merge takes them
// once. The rest are counted by the shard that keeps the connection, and
// add up.
inline bool counted_in_every_shard(drop_reason reason) {
    return reason != drop_reason::no_flow_to_finish && reason != drop_reason::before_stream_start &&
           reason != drop_reason::after_byte_limit && reason != drop_reason::after_connection_end;
}
