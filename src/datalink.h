// Link-layer decoders: each strips its link header from a captured frame and
// hands the IP datagram to tcpdemux::process_ip. The user pointer of every
// decoder is the run's tcpdemux.
#pragma once

#include <cstdint>

#include "pcap_fake.h"

using pcap_fake::pcap_handler;
using pcap_fake::pcap_pkthdr;

void dl_null(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);
void dl_ethernet(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);
void dl_ppp(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);
void dl_raw(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);
void dl_linux_sll(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);
void dl_linux_sll2(uint8_t *user, const pcap_pkthdr *h, const uint8_t *p);

// The decoder for a link type; an unsupported type ends the run through die.
pcap_handler find_handler(int datalink_type, const char *device);
// The decoder for a link type, or null when there is none (no message).
pcap_handler lookup_handler(int datalink_type);

// What a decoder makes of one frame, before anything is handed on: the
// dl_ handlers are these functions followed by tcpdemux::process_ip.
struct link_payload {
    bool accepted;        // false: the frame is dropped
    const uint8_t *data;  // first byte after the link-layer header
    uint32_t caplen;      // captured bytes from data on
    int32_t vlan;         // 802.1Q tag control field, or flow::NO_VLAN (-1)
};
typedef link_payload (*link_decoder)(const pcap_pkthdr *h, const uint8_t *p);

// Each shows its level-6 messages itself, as its dl_ handler does.
link_payload decode_null(const pcap_pkthdr *h, const uint8_t *p);
link_payload decode_ethernet(const pcap_pkthdr *h, const uint8_t *p);
link_payload decode_ppp(const pcap_pkthdr *h, const uint8_t *p);
link_payload decode_raw(const pcap_pkthdr *h, const uint8_t *p);
link_payload decode_linux_sll(const pcap_pkthdr *h, const uint8_t *p);
link_payload decode_linux_sll2(const pcap_pkthdr *h, const uint8_t *p);

// The decoding step of the handler lookup_handler gives, or null.
link_decoder lookup_decoder(int datalink_type);
