// Link-layer decoders. Each one only computes where the IP datagram starts
// inside the reader's packet buffer and how many captured bytes it has;
// nothing is copied, and every byte is read through a byte_view bounded by
// the captured length.
#include "datalink.h"

#include "brisand.h"
#include "tcpdemux.h"
#include "util.h"

namespace {

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86DD;
constexpr uint16_t ethertype_arp = 0x0806;
constexpr uint16_t ethertype_rarp = 0x8035;
constexpr uint16_t ethertype_loopback = 0x9000;
constexpr uint16_t ethertype_vlan = 0x8100;  // IEEE 802.1Q

constexpr size_t null_header_bytes = 4;
constexpr size_t ppp_header_bytes = 4;
constexpr size_t ether_header_bytes = 14;
constexpr size_t ether_vlan_header_bytes = 18;  // with one 802.1Q tag
constexpr size_t ether_type_offset = 12;
constexpr size_t vlan_tci_offset = 14;
constexpr size_t vlan_inner_type_offset = 16;
constexpr size_t sll_header_bytes = 16;  // LINKTYPE_LINUX_SLL
constexpr size_t sll_protocol_offset = 14;
constexpr size_t sll2_header_bytes = 20;  // LINKTYPE_LINUX_SLL2
constexpr size_t sll2_protocol_offset = 0;

// The address families in flow keys and the report (2 and 23) are fixed
// numbers; a BSD loopback header carries the capturing host's AF_INET6,
// which is 24 on NetBSD and OpenBSD, 28 on FreeBSD and 30 on macOS.
constexpr uint32_t null_family_inet = 2;
constexpr uint32_t null_family_inet6 = 23;

const link_payload dropped = {false, nullptr, 0, flow::NO_VLAN};

// Every decoder starts with this note: the frame was cut by the capture's
// snapshot length, and it is decoded as far as the captured bytes go.
void note_short_capture(const capture_frame &frame, const char *frame_name) {
    if (frame.caplen != frame.wirelen && debug_level >= 6)
        debug_real("warning: only captured %u bytes of %u byte %s frame", frame.caplen,
                   frame.wirelen, frame_name);
}

link_payload drop_incomplete(const char *frame_name) {
    if (debug_level >= 6) debug_real("warning: received incomplete %s frame", frame_name);
    return dropped;
}

link_payload accept(const byte_view &frame, size_t header_bytes, int32_t vlan) {
    byte_view datagram = frame.from(header_bytes);
    return link_payload{true, datagram.data, uint32_t(datagram.len), vlan};
}

bool is_ip_ethertype(uint16_t type) { return type == ethertype_ipv4 || type == ethertype_ipv6; }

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
link_payload decode_cooked(const capture_frame &captured, size_t header_bytes,
                           size_t protocol_offset) {
    note_short_capture(captured, "Linux cooked");
    byte_view frame{captured.bytes, captured.caplen};
    if (!frame.has(0, header_bytes)) return drop_incomplete("Linux cooked");
    if (!is_ip_ethertype(frame.be16(protocol_offset))) return dropped;
    return accept(frame, header_bytes, flow::NO_VLAN);
}

void hand_on(tcpdemux &demux, const capture_frame &frame, const link_payload &ip) {
    if (!ip.accepted) return;
    struct timeval ts = frame.time_us();
    demux.process_ip(&ts, ip.data, ip.caplen, ip.vlan);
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
    if (family == null_family_inet || is_null_family_inet6(family))
        return accept(frame, null_header_bytes, flow::NO_VLAN);
    if (debug_level >= 6)
        debug_real("warning: received null frame with unknown type (type 0x%x) (AF_INET=%x; "
                   "AF_INET6=%x)",
                   family, null_family_inet, null_family_inet6);
    return dropped;
}

link_payload decode_ethernet(const capture_frame &captured) {
    note_short_capture(captured, "ether");
    byte_view frame{captured.bytes, captured.caplen};
    if (!frame.has(0, ether_header_bytes)) return drop_incomplete("ethernet");
    uint16_t outer_type = frame.be16(ether_type_offset);
    uint16_t type = outer_type;
    size_t header_bytes = ether_header_bytes;
    int32_t vlan = flow::NO_VLAN;
    if (outer_type == ethertype_vlan) {
        if (!frame.has(0, ether_vlan_header_bytes)) return drop_incomplete("ethernet");
        // The whole tag control field, priority bits included: flows on
        // the same VLAN with different priorities stay apart.
        vlan = frame.be16(vlan_tci_offset);
        type = frame.be16(vlan_inner_type_offset);
        header_bytes = ether_vlan_header_bytes;
    }
    if (is_ip_ethertype(type)) return accept(frame, header_bytes, vlan);
    if (type == ethertype_arp || type == ethertype_rarp || type == ethertype_loopback)
        return dropped;
    if (debug_level >= 6)
        debug_real("warning: received ethernet frame with unknown type 0x%x", outer_type);
    return dropped;
}

// The PPP protocol field is not looked at: process_ip drops what is not IP.
link_payload decode_ppp(const capture_frame &captured) {
    note_short_capture(captured, "PPP");
    byte_view frame{captured.bytes, captured.caplen};
    if (!frame.has(0, ppp_header_bytes)) return drop_incomplete("PPP");
    return accept(frame, ppp_header_bytes, flow::NO_VLAN);
}

link_payload decode_raw(const capture_frame &captured) {
    note_short_capture(captured, "raw");
    return accept(byte_view{captured.bytes, captured.caplen}, 0, flow::NO_VLAN);
}

link_payload decode_linux_sll(const capture_frame &frame) {
    return decode_cooked(frame, sll_header_bytes, sll_protocol_offset);
}

link_payload decode_linux_sll2(const capture_frame &frame) {
    return decode_cooked(frame, sll2_header_bytes, sll2_protocol_offset);
}

void dl_null(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_null(frame));
}

void dl_ethernet(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_ethernet(frame));
}

void dl_ppp(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_ppp(frame));
}

void dl_raw(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_raw(frame));
}

void dl_linux_sll(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_linux_sll(frame));
}

void dl_linux_sll2(tcpdemux &demux, const capture_frame &frame) {
    hand_on(demux, frame, decode_linux_sll2(frame));
}

frame_handler lookup_handler(int datalink_type) {
    const handler_entry *entry = find_entry(datalink_type);
    return entry ? entry->handler : nullptr;
}

link_decoder lookup_decoder(int datalink_type) {
    const handler_entry *entry = find_entry(datalink_type);
    return entry ? entry->decoder : nullptr;
}

frame_handler find_handler(int datalink_type, const char *device) {
    if (debug_level >= 3)
        debug_real("looking for handler for datalink type %d for interface %s", datalink_type,
                   device);
    frame_handler handler = lookup_handler(datalink_type);
    if (!handler) die("sorry - unknown datalink type %d on interface %s", datalink_type, device);
    return handler;
}
