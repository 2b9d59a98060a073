// Every reason a frame, datagram or segment is not stored, counted by name,
// so that a user can tell a capture read whole from one that was not.
#pragma once

#include <cstddef>
#include <cstdint>

enum class drop_reason : uint8_t {
    link_truncated,              // shorter than its link-layer or encapsulation header
    not_ip,                      // ARP, LLDP, PPP control and other non-IP link payloads
    ip_version_unknown,          // too short to trust the version nibble
    ip_truncated,                // IP header or its length fields past the captured bytes
    ip_bad_header_length,        // IPv4 header length below 20 bytes
    ipv6_unknown_extension,      // an extension header that is not walked (ESP, mobility, ...)
    ipv6_bad_extension,          // an extension header cut short or out of place
    not_tcp,                     // another upper-layer protocol
    tunnel_unsupported,          // GRE routing or version, L2TP control, VXLAN without a VNI
    tunnel_too_deep,             // more nested tunnels than the chain follows
    fragment_truncated,          // a fragment cut by the snapshot length
    fragment_malformed,          // a middle fragment whose length is no multiple of 8
    fragment_duplicate,          // the same piece of a datagram a second time
    fragment_overlap,            // pieces overlap: the whole datagram is dropped
    fragment_too_long,           // reassembled datagram past its 65535-byte limit
    fragment_timeout,            // incomplete for longer than the timeout
    fragment_memory_cap,         // evicted to stay within the memory cap
    fragment_incomplete_at_end,  // still incomplete when the input ended
    tcp_truncated,               // TCP header past the captured bytes
    tcp_bad_header_length,       // TCP data offset below 5 words
    no_flow_to_finish,           // a segment of no open flow while finishing (-R)
    before_stream_start,         // bytes from before the flow's first byte
    after_byte_limit,            // past the per-flow byte limit (-b)
    udp_not_quic,                // UDP that is no QUIC (of v1 or v2, or of a connection followed)
    quic_no_connection,          // a QUIC long header of no connection followed, that starts none
    // Not drops, counted beside them: nothing the capture holds is lost.
    ip_length_from_capture,  // IPv4 total length 0 (segmentation offload): the captured bytes taken
    // No payload and no SYN on a key whose flow ended at its FIN (the last
    // ACK of a close, a late RST): it belongs to the ended connection, and
    // makes no flow and no record of its own.
    after_connection_end,
};

constexpr size_t drop_reason_count = size_t(drop_reason::after_connection_end) + 1;

// Whether a count is of something kept despite an anomaly, not of a drop.
inline bool is_anomaly(drop_reason reason) { return reason >= drop_reason::ip_length_from_capture; }

// The stable snake_case name of a reason, as the console and the report give it.
const char *drop_reason_name(drop_reason reason);

struct drop_counters {
    uint64_t counts[drop_reason_count] = {};  // indexed by drop_reason

    void add(drop_reason reason) { counts[size_t(reason)]++; }
    uint64_t operator[](drop_reason reason) const { return counts[size_t(reason)]; }
    uint64_t total() const;
    drop_counters &operator+=(const drop_counters &other) {
        for (size_t i = 0; i < drop_reason_count; i++) counts[i] += other.counts[i];
        return *this;
    }
};

// One line per non-zero counter, "Dropped <name>: <count>" ("Anomaly
// <name>: <count>" for what was kept), at level 2.
void print_drop_counters(const drop_counters &drops);
