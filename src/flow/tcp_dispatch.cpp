// TCP segment dispatch: the flow of each segment, the handshake that fixes
// where byte 0 of a stream lies, a new connection reusing a key, and the
// payload handed to the flow for storing or printing.
#include <cctype>

#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "flow/tcpdemux.h"
#include "flow/tcpip.h"

static const uint32_t tcp_header_min_bytes = 20;  // RFC 793, no options
static const uint8_t tcp_fin = 0x01;
static const uint8_t tcp_syn = 0x02;
static const uint8_t tcp_rst = 0x04;
static const uint8_t tcp_ack = 0x10;

// The fields of a TCP header (RFC 793) that dispatch uses.
struct tcp_segment_fields {
    uint16_t sport;
    uint16_t dport;
    tcp_seq seq;
    uint32_t header_length;  // 4 x data offset
    uint8_t flags;
};

static tcp_segment_fields read_tcp_header(byte_view segment) {
    tcp_segment_fields fields;
    fields.sport = segment.be16(0);
    fields.dport = segment.be16(2);
    fields.seq = segment.be32(4);
    fields.header_length = 4 * uint32_t(segment.u8(12) >> 4);
    fields.flags = segment.u8(13);
    return fields;
}

// A segment far beyond everything stored, and not just below the stream
// start, is taken as a new connection that reused the addresses and ports.
static bool starts_new_connection(const tcpip &tcp, tcp_seq seq, bool syn, uint32_t payload_length,
                                  const flow_settings &settings) {
    uint32_t min_skip = settings.min_skip_bytes;
    tcp_seq effective_isn = syn ? seq - uint32_t(tcp.pos) + 1 : tcp.isn;
    uint32_t offset = seq - effective_isn;
    uint32_t roffset = effective_isn - seq;
    return offset > tcp.pos && offset > tcp.pos_max && payload_length != 0 && settings.max_bytes_per_flow == 0 &&
           uint64_t(offset) > tcp.pos + min_skip && roffset > min_skip;
}

// The handshake segment of a direction moves its ISN past the SYN, so the
// first data byte lands at offset 0.
static void note_handshake(tcpip &tcp, tcp_seq seq, uint8_t flags) {
    if (seq != tcp.isn || !(flags & tcp_syn)) return;
    if (flags & tcp_ack) {
        tcp.dir = tcpip::dir_sc;
        if (debug_level >= diagnostics::segments) debug_real("packet is handshake SYN/ACK");
    } else {
        tcp.dir = tcpip::dir_cs;
        if (debug_level >= diagnostics::segments) debug_real("packet is handshake SYN");
    }
    tcp.isn = seq + 1;
}

static void strip_to_printable(uint8_t *out, const uint8_t *in, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) {
        uint8_t c = in[i];
        out[i] = isprint(c) || c == '\n' || c == '\r' ? c : '.';
    }
}

bool tcp_header_whole(byte_view segment) {
    uint32_t header_length = read_tcp_header(segment).header_length;
    return segment.len >= tcp_header_min_bytes && header_length >= tcp_header_min_bytes && segment.len >= header_length;
}

void tcpdemux::take_segment(const tcp_segment &segment) {
    process_tcp(segment.time, segment.bytes.data, uint32_t(segment.bytes.len), segment.src, segment.dst, segment.vlan,
                segment.family, segment.uncaptured_bytes, segment.origin);
}

tcpip *tcpdemux::flow_of_segment(const flow_addr &key, int32_t vlan, uint32_t seq, bool syn, uint32_t payload_length,
                                 const capture_time &time) {
    tcpip *tcp = find_tcpip(key);
    if (tcp && !starts_new_connection(*tcp, seq, syn, payload_length, settings)) {
        tcp->myflow.tlast = time;
        return tcp;
    }
    if (tcp) {
        uint64_t next = next_free_connection(key, vlan, tcp->myflow.connection_count + 1);
        remove_flow(key);
        return create_tcpip(key, vlan, seq, time, next);
    }
    if (!start_new_connections) {
        drops.add(drop_reason::no_flow_to_finish);
        return nullptr;
    }
    // The last ACK of a close or a late RST would otherwise make a flow of
    // no bytes, and a record of its own, for every closed direction.
    if (payload_length == 0 && !syn && ended_by_fin.contains(ended_key(key, vlan))) {
        if (debug_level >= diagnostics::segments) debug_real("segment after the connection's end");
        drops.add(drop_reason::after_connection_end);
        return nullptr;
    }
    return create_tcpip(key, vlan, seq, time, next_free_connection(key, vlan, 0));
}

void tcpdemux::process_tcp(const capture_time &time, const uint8_t *data, uint32_t length, const ipaddr &src,
                           const ipaddr &dst, int32_t vlan, uint16_t family, uint32_t uncaptured_bytes,
                           const segment_origin &origin) {
    segments_seen++;
    const byte_view segment{data, length};
    tcp_segment_fields header = read_tcp_header(segment);
    if (length < tcp_header_min_bytes || length < header.header_length) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("received truncated TCP segment!");
        drops.add(drop_reason::tcp_truncated);
        return;
    }
    // A data offset below 5 words cannot be (RFC 793); taken as it stands it
    // would write the segment's own header bytes into the flow file.
    if (header.header_length < tcp_header_min_bytes) {
        if (debug_level >= diagnostics::malformed_packets)
            debug_real("received TCP segment with bad header length %d!", int(header.header_length));
        drops.add(drop_reason::tcp_bad_header_length);
        return;
    }
    const flow_addr key(src, dst, header.sport, header.dport, family);
    const uint8_t *payload = data + header.header_length;
    uint32_t payload_length = length - header.header_length;
    bool syn = header.flags & tcp_syn;

    if (settings.idle_timeout_seconds > 0) end_idle_flows(time);
    tcpip *tcp = flow_of_segment(key, vlan, header.seq, syn, payload_length, time);
    if (!tcp) return;
    tcp->myflow.packet_count++;
    if (header.flags & tcp_fin) tcp->myflow.fin_seen = true;
    if (header.flags & tcp_rst) tcp->myflow.rst_seen = true;
    if (syn) (header.flags & tcp_ack ? tcp->myflow.syn_ack_seen : tcp->myflow.syn_seen) = true;
    tcp->myflow.last_segment = segments_seen;
    if (settings.idle_timeout_seconds > 0) note_activity(tcp);

    if (payload_length == 0) {
        note_handshake(*tcp, header.seq, header.flags);
        if (debug_level >= diagnostics::segments) debug_real("got TCP segment with no data");
    } else {
        if (settings.console.strip_nonprintable) {
            // The IP layer hands on at most 65535 bytes, header included.
            if (payload_length > sizeof strip_buffer) return;
            strip_to_printable(strip_buffer, payload, payload_length);
            payload = strip_buffer;
        }
        if (settings.console.enabled) {
            tcp->print_packet(payload, payload_length);
            tcp->note_printed_position(header.seq, payload_length, syn);
        } else tcp->store_packet(payload, payload_length, header.seq, syn, origin);
    }
    if (!settings.console.enabled) {
        if (uncaptured_bytes) tcp->note_truncated(header.seq, payload_length, uncaptured_bytes, syn);
        if (header.flags & tcp_fin) tcp->note_stream_end(header.seq, payload_length, syn);
    }

    if ((header.flags & tcp_fin) && !settings.keep_open_after_fin) {
        if (debug_level >= diagnostics::segments) debug_real("packet is FIN; closing connection");
        ended_by_fin.insert(ended_key(key, vlan));
        remove_flow(key);
    }
}
