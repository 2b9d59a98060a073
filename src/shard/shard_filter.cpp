#include "shard/shard_filter.h"

#include <cstring>

#include "base/keyed_hash.h"
#include "flow/tcpdemux.h"

namespace {

// "brisand-" and "shard-k1", each read little-endian as SipHash reads its key.
const siphash_key shard_key{0x2d646e6173697262ull, 0x316b2d6472616873ull};

const size_t ipv4_address_bytes = 4;
const size_t ipv6_address_bytes = 16;

uint8_t *put_endpoint(uint8_t *out, const ipaddr &address, size_t address_bytes, uint16_t port) {
    memcpy(out, address.addr, address_bytes);
    out += address_bytes;
    *out++ = uint8_t(port >> 8);
    *out++ = uint8_t(port);
    return out;
}

bool endpoint_below(const ipaddr &a, uint16_t a_port, const ipaddr &b, uint16_t b_port, size_t address_bytes) {
    int order = memcmp(a.addr, b.addr, address_bytes);
    return order < 0 || (order == 0 && a_port < b_port);
}

}  // namespace

uint64_t connection_hash(const ipaddr &a, uint16_t a_port, const ipaddr &b, uint16_t b_port, uint16_t family) {
    size_t address_bytes = family == family_ipv6 ? ipv6_address_bytes : ipv4_address_bytes;
    uint8_t message[2 * (ipv6_address_bytes + 2)];
    uint8_t *end = message;
    if (endpoint_below(b, b_port, a, a_port, address_bytes)) {
        end = put_endpoint(end, b, address_bytes, b_port);
        end = put_endpoint(end, a, address_bytes, a_port);
    } else {
        end = put_endpoint(end, a, address_bytes, a_port);
        end = put_endpoint(end, b, address_bytes, b_port);
    }
    return siphash24(shard_key, message, size_t(end - message));
}

shard_filter::shard_filter(tcpdemux &demux_, const shard_settings &settings_) : demux(demux_), settings(settings_) {}

void shard_filter::take_segment(const tcp_segment &segment) {
    // At microseconds: a step back within one changes no idle end, which
    // counts whole seconds.
    const struct timeval time = segment.time.as_timeval();
    if (timercmp(&time, &latest, <)) times_stepped_back = true;
    else latest = time;
    if (!tcp_header_whole(segment.bytes)) {
        demux.take_segment(segment);
        return;
    }
    uint16_t src_port = segment.bytes.be16(0), dst_port = segment.bytes.be16(2);
    uint64_t hash = connection_hash(segment.src, src_port, segment.dst, dst_port, segment.family);
    if (hash % settings.count == settings.index) {
        kept_segments++;
        demux.take_segment(segment);
    } else {
        other_segments++;
        demux.pass_other_segment(segment.time);
    }
}
