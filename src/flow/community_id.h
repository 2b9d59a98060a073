// The Community ID of a flow (version 1), the hash Zeek, Suricata and
// Wireshark give a connection, so that brisand's records join with theirs.
// Both directions of a connection have the same one.
#pragma once

#include <cstdint>
#include <string>

#include "flow/flow.h"

// "1:" and the base64 of the SHA-1 over the seed (2 bytes, big-endian), the
// two addresses, the protocol (TCP, 6), a zero byte and the two ports, the
// endpoints in the order of address then port. The key's addresses are the
// innermost ones of a tunnelled segment, as the other tools hash them.
// protocol: TCP's 6 for a flow, UDP's 17 for a QUIC connection.
constexpr uint8_t ip_protocol_udp = 17;
std::string community_id(const flow_addr &key, uint16_t seed, uint8_t protocol = 6);
