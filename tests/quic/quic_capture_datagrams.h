// The UDP datagrams of a classic pcap of Ethernet frames (IPv4 or IPv6
// without extension headers), for the tests that feed the QUIC stage real
// traffic without the decoders.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "decode/datagram_sink.h"
#include "test_util.h"

struct captured_datagram {
    udp_datagram datagram;  // its payload set by view()
    std::string bytes;

    // The datagram with its payload in bytes, wherever this copy lies.
    udp_datagram view() const {
        udp_datagram d = datagram;
        d.payload = byte_view{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
        return d;
    }
};

inline std::vector<captured_datagram> capture_datagrams(const std::string &path) {
    const std::string file = read_file(path);
    std::vector<captured_datagram> out;
    byte_view all{reinterpret_cast<const uint8_t *>(file.data()), file.size()};
    for (size_t at = 24; all.has(at, 16);) {
        const size_t caplen = all.le32(at + 8);
        byte_view frame = all.from(at + 16).first(caplen);
        captured_datagram d;
        d.datagram.time.seconds = all.le32(at);
        d.datagram.time.nanoseconds = all.le32(at + 4) * 1000;
        at += 16 + caplen;
        byte_view ip = frame.from(14);
        const bool v6 = ip.u8(0) >> 4 == 6;
        const size_t header = v6 ? 40 : 4 * size_t(ip.u8(0) & 15);
        d.datagram.family = v6 ? family_ipv6 : family_ipv4;
        memcpy(d.datagram.src.addr, ip.data + (v6 ? 8 : 12), v6 ? 16 : 4);
        memcpy(d.datagram.dst.addr, ip.data + (v6 ? 24 : 16), v6 ? 16 : 4);
        byte_view udp = ip.from(header);
        d.datagram.sport = udp.be16(0);
        d.datagram.dport = udp.be16(2);
        byte_view payload = udp.first(udp.be16(4)).from(8);
        d.bytes.assign(reinterpret_cast<const char *>(payload.data), payload.len);
        out.push_back(d);
    }
    return out;
}
