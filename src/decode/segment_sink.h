// What the decoders hand on: a TCP segment, the innermost one of its frame
// after every tunnel and fragment reassembly, with where it came from.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/capture_time.h"
#include "decode/ip_address.h"

// Where a segment came from beyond its addresses: what tells two copies of
// the same bytes apart when a retransmission differs from what was stored.
struct segment_origin {
    uint64_t frame_number = 0;  // the frame that carried it (its last fragment's), from 1 across the run's inputs
    uint8_t hop_limit = 0;      // IPv4 TTL or IPv6 hop limit of its innermost IP header
    bool has_ip_id = false;     // IPv4 only
    uint16_t ip_id = 0;         // IPv4 identification
};

struct tcp_segment {
    capture_time time;            // the frame's
    byte_view bytes{nullptr, 0};  // TCP header and payload, within the captured bytes
    ipaddr src;
    ipaddr dst;
    uint16_t family = 0;     // family_ipv4 or family_ipv6
    int32_t vlan = no_vlan;  // the innermost tag of the frame
    // What the IP header claims past the captured bytes: the snapshot
    // length cut the segment's payload by this much.
    uint32_t uncaptured_bytes = 0;
    segment_origin origin;
};

// The stage after decoding. The segment's bytes are valid for the call
// only: they lie in the reader's buffer or in a reassembled datagram.
class segment_sink {
public:
    virtual void take_segment(const tcp_segment &segment) = 0;

protected:
    ~segment_sink() = default;
};
