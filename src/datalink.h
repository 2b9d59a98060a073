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
