// What the decoders hand on beside TCP: a UDP datagram that is no tunnel
// they follow, the innermost one of its frame after the same decapsulation
// and fragment reassembly as a TCP segment, with where it came from.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/capture_time.h"
#include "decode/ip_address.h"

struct udp_datagram {
    capture_time time;              // the frame's
    byte_view payload{nullptr, 0};  // after the UDP header, cut to the UDP length
    ipaddr src;
    ipaddr dst;
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint16_t family = 0;     // family_ipv4 or family_ipv6
    int32_t vlan = no_vlan;  // the innermost tag of the frame
    // The payload the UDP header claims past the captured bytes (a
    // snapshot length cut); 0 for a whole datagram.
    uint32_t uncaptured_bytes = 0;
};

// The stage after decoding for UDP. The payload is valid for the call
// only, as a segment's bytes are.
class datagram_sink {
public:
    virtual void take_datagram(const udp_datagram &datagram) = 0;

protected:
    ~datagram_sink() = default;
};
