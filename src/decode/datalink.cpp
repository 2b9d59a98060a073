// Link-layer decoders. Each one only computes where the layer above its
// header starts inside the reader's packet buffer (an IP datagram, or an
// encapsulation the chain continues with) and how many captured bytes it
// has; nothing is copied, and every byte is read through a byte_view
// bounded by the captured length.
#include "decode/datalink.h"

#include "base/byte_view.h"
#include "base/diagnostics.h"

namespace {

constexpr size_t null_header_bytes = 4;
constexpr size_t ether_type_offset = 12;
constexpr size_t sll_header_bytes = 16;  // LINKTYPE_LINUX_SLL
constexpr size_t sll_protocol_offset = 14;
constexpr size_t sll2_header_bytes = 20;  // LINKTYPE_LINUX_SLL2
constexpr size_t sll2_protocol_offset = 0;

// The address families in flow keys and the report (2 and 23) are fixed
// numbers; a BSD loopback header carries the capturing host's AF_INET6,
// which is 24 on NetBSD and OpenBSD, 28 on FreeBSD and 30 on macOS.
constexpr uint32_t null_family_inet = 2;
constexpr uint32_t null_family_inet6 = 23;

link_payload dropped(drop_reason reason) { return link_payload{false, nullptr, 0, no_vlan, layer_kind::ip, reason}; }

// Every decoder starts with this note: the frame was cut by the capture's
// snapshot length, and it is decoded as far as the captured bytes go.
void note_short_capture(const capture_frame &frame, const char *frame_name) {
    if (frame.caplen != frame.wirelen && debug_level >= diagnostics::malformed_packets)
        debug_real("warning: only captured %u bytes of %u byte %s frame", frame.caplen, frame.wirelen, frame_name);
}

link_payload drop_incomplete(const char *frame_name) {
    if (debug_level >= diagnostics::malformed_packets) debug_real("warning: received incomplete %s frame", frame_name);
    return dropped(drop_reason::link_truncated);
}

link_payload accept(const byte_view &frame, size_t header_bytes, int32_t vlan) {
    byte_view datagram = frame.from(header_bytes);
    return link_payload{true, datagram.data, uint32_t(datagram.len), vlan, layer_kind::ip, drop_reason::link_truncated};
}

// The chain's first step as a decoder's result; a cut header is the
// decoder's incomplete-frame message.
link_payload from_step(const decap_step &step, const char *frame_name) {
    if (!step.ok)
        return step.reason == drop_reason::link_truncated ? drop_incomplete(frame_name) : dropped(step.reason);
    return link_payload{true, step.bytes.data, uint32_t(step.bytes.len), step.vlan, step.kind, step.reason};
}

bool is_null_family_inet6(uint32_t family) {
    return family == null_family_inet6 || family == 24 || family == 28 || family == 30;
}

// The family word is in the byte order of the host that captured, not of
// the one reading: a family number fits in 16 bits, so a word whose low 16
// bits (read little-endian) are zero was written big-endian.
uint32_t null_family(const byte_view &frame) {
    uint32_t family = frame.le32(0);
    return (family & 0xFFFF) == 0 ? swap4(family) : family;
}

// Both Linux cooked headers carry the Ethernet protocol type of the frame.
link_payload decode_cooked(const capture_frame &captured, size_t header_bytes, size_t protocol_offset) {
    note_short_capture(captured, "Linux cooked");
    byte_view frame{captured.bytes, captured.caplen};
    if (!frame.has(0, header_bytes)) return drop_incomplete("Linux cooked");
    return from_step(decode_ethertype(frame.be16(protocol_offset), frame.from(header_bytes)), "Linux cooked");
}

void hand_on(packet_decoder &decoder, const capture_frame &frame, const link_payload &payload) {
    if (!payload.accepted) {
        decoder.drops.add(payload.reason);
        return;
    }
    decap_step first;
    first.ok = true;
    first.kind = payload.kind;
    first.bytes = byte_view{payload.data, payload.caplen};
    first.vlan = payload.vlan;
    decapsulate(decoder, frame.time, first);
}

struct handler_entry {
    frame_handler handler;
    link_decoder decoder;  // the handler's work short of process_ip
    int type;              // link type of the capture file
};

const handler_entry handlers[] = {
    {dl_null, decode_null, 0},
    {dl_ethernet, decode_ethernet, 1},
    {dl_ethernet, decode_ethernet, 6},  // IEEE 802
    {dl_ppp, decode_ppp, 9},
    {dl_cisco_hdlc, decode_cisco_hdlc, 104},
    {dl_raw, decode_raw, 101},
    // DLT_RAW as some BSDs number it (12; 14 on OpenBSD), in files written
    // with the DLT instead of LINKTYPE_RAW.
    {dl_raw, decode_raw, 12},
    {dl_raw, decode_raw, 14},
    {dl_raw, decode_raw, 228},  // LINKTYPE_IPV4
    {dl_raw, decode_raw, 229},  // LINKTYPE_IPV6
    {dl_linux_sll, decode_linux_sll, 113},
    {dl_linux_sll2, decode_linux_sll2, 276},
    {nullptr, nullptr, 0},
};

const handler_entry *find_entry(int datalink_type) {
    for (const handler_entry *entry = handlers; entry->handler; entry++)
        if (entry->type == datalink_type) return entry;
    return nullptr;
}

}  // namespace

link_payload decode_null(const capture_frame &captured) {
    note_short_capture(captured, "null");
    byte_view frame{captured.bytes, captured.caplen};
    if (!frame.has(0, null_header_bytes)) return drop_incomplete("null");
    uint32_t family = null_family(frame);
    if (family == null_family_inet || is_null_family_inet6(family)) return accept(frame, null_header_bytes, no_vlan);
    if (debug_level >= diagnostics::malformed_packets)
        debug_real("warning: received null frame with unknown type (type 0x%x) (AF_INET=%x; "
                   "AF_INET6=%x)",
                   family, null_family_inet, null_family_inet6);
    return dropped(drop_reason::not_ip);
}

link_payload decode_ethernet(const capture_frame &captured) {
    note_short_capture(captured, "ether");
    byte_view frame{captured.bytes, captured.caplen};
    decap_step step = decode_ethernet_header(frame);
    if (step.unknown_type && debug_level >= diagnostics::malformed_packets)
        debug_real("warning: received ethernet frame with unknown type 0x%x", frame.be16(ether_type_offset));
    return from_step(step, "ethernet");
}

// Link type 9 is PPP in HDLC-like framing (RFC 1662), or Cisco HDLC.
link_payload decode_ppp(const capture_frame &captured) {
    note_short_capture(captured, "PPP");
    return from_step(decode_ppp_or_hdlc_frame(byte_view{captured.bytes, captured.caplen}), "PPP");
}

link_payload decode_cisco_hdlc(const capture_frame &captured) {
    note_short_capture(captured, "Cisco HDLC");
    return from_step(decode_cisco_hdlc_frame(byte_view{captured.bytes, captured.caplen}), "Cisco HDLC");
}

link_payload decode_raw(const capture_frame &captured) {
    note_short_capture(captured, "raw");
    return accept(byte_view{captured.bytes, captured.caplen}, 0, no_vlan);
}

link_payload decode_linux_sll(const capture_frame &frame) {
    return decode_cooked(frame, sll_header_bytes, sll_protocol_offset);
}

link_payload decode_linux_sll2(const capture_frame &frame) {
    return decode_cooked(frame, sll2_header_bytes, sll2_protocol_offset);
}

void dl_null(packet_decoder &decoder, const capture_frame &frame) { hand_on(decoder, frame, decode_null(frame)); }

void dl_ethernet(packet_decoder &decoder, const capture_frame &frame) {
    hand_on(decoder, frame, decode_ethernet(frame));
}

void dl_ppp(packet_decoder &decoder, const capture_frame &frame) { hand_on(decoder, frame, decode_ppp(frame)); }

void dl_cisco_hdlc(packet_decoder &decoder, const capture_frame &frame) {
    hand_on(decoder, frame, decode_cisco_hdlc(frame));
}

void dl_raw(packet_decoder &decoder, const capture_frame &frame) { hand_on(decoder, frame, decode_raw(frame)); }

void dl_linux_sll(packet_decoder &decoder, const capture_frame &frame) {
    hand_on(decoder, frame, decode_linux_sll(frame));
}

void dl_linux_sll2(packet_decoder &decoder, const capture_frame &frame) {
    hand_on(decoder, frame, decode_linux_sll2(frame));
}

frame_handler lookup_handler(int datalink_type) {
    const handler_entry *entry = find_entry(datalink_type);
    return entry ? entry->handler : nullptr;
}

link_decoder lookup_decoder(int datalink_type) {
    const handler_entry *entry = find_entry(datalink_type);
    return entry ? entry->decoder : nullptr;
}

frame_handler find_handler(int datalink_type, const char *device, std::string *error) {
    if (debug_level >= diagnostics::input_setup)
        debug_real("looking for handler for datalink type %d for interface %s", datalink_type, device);
    frame_handler handler = lookup_handler(datalink_type);
    if (!handler) *error = unknown_link_type(datalink_type, device);
    return handler;
}

std::string unknown_link_type(int datalink_type, const std::string &device) {
    return "sorry - unknown datalink type " + std::to_string(datalink_type) + " on interface " + device;
}
