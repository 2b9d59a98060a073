// A stage after decoding that only keeps what it was handed, so the
// decoders are tested on their own.
#pragma once

#include <string>
#include <vector>

#include "decode/decap_chain.h"
#include "decode/segment_sink.h"

struct recorded_segment {
    capture_time time;
    ipaddr src;
    ipaddr dst;
    uint16_t family;
    int32_t vlan;
    uint16_t sport;
    uint16_t dport;
    std::string payload;  // after the TCP header
};

class segment_recorder : public segment_sink {
public:
    void take_segment(const tcp_segment &segment) override {
        const byte_view &tcp = segment.bytes;
        size_t header_bytes = 4 * size_t(tcp.u8(12) >> 4);
        byte_view payload = tcp.from(header_bytes);
        segments.push_back({segment.time, segment.src, segment.dst, segment.family, segment.vlan, tcp.be16(0),
                            tcp.be16(2), std::string(reinterpret_cast<const char *>(payload.data), payload.len)});
    }
    std::vector<recorded_segment> segments;
};

// A decoder whose segments are recorded.
struct recording_decoder {
    segment_recorder recorder;
    packet_decoder decoder{recorder};
};
