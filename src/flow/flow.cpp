// Flow identity: the flow key and its hashes, and the identity of the file
// a connection number gets.
#include <cstdio>
#include <cstring>

#include "base/byte_view.h"
#include "flow/flow.h"

const int32_t flow::NO_VLAN;

flow_addr reversed(const flow_addr &key) { return flow_addr(key.dst, key.src, key.dport, key.sport, key.family); }

bool flow_addr::operator==(const flow_addr &other) const {
    return sport == other.sport && dport == other.dport && family == other.family && src == other.src &&
           dst == other.dst;
}

// The low 32 bits stay the plain XOR fold of the key, as stored results
// and earlier runs know it; the upper half mixes every address byte so
// that keys differing only in bytes the fold skips (IPv6 bytes 4..7 and
// 12..15) still differ in the full value. The flow table does not bucket
// on it (see flow_addr_hash): its collisions are easy to choose.
uint64_t flow_addr::hash() const {
    const byte_view s{src.addr, sizeof src.addr};
    const byte_view d{dst.addr, sizeof dst.addr};
    uint32_t low = s.le32(0) ^ d.le32(0) ^ (uint32_t(sport) << 16 | dport);
    if (family != family_ipv4) low ^= s.le32(8) ^ d.le32(8);

    uint64_t mix = family;
    for (size_t offset = 0; offset < 16; offset += 4) {
        for (uint32_t word : {s.le32(offset), d.le32(offset)}) {
            mix = (mix ^ word) * 0x9E3779B97F4A7C15ull;
            mix ^= mix >> 29;
        }
    }
    mix = (mix ^ sport ^ uint64_t(dport) << 16) * 0xBF58476D1CE4E5B9ull;
    mix ^= mix >> 31;
    return (mix & 0xFFFFFFFF00000000ull) | low;
}

// Every field equality compares, in a fixed layout, so equal keys hash
// equally.
size_t flow_addr_hash::operator()(const flow_addr &flow_key) const {
    uint8_t bytes[2 * sizeof flow_key.src.addr + 6];
    uint8_t *p = bytes;
    memcpy(p, flow_key.src.addr, sizeof flow_key.src.addr);
    p += sizeof flow_key.src.addr;
    memcpy(p, flow_key.dst.addr, sizeof flow_key.dst.addr);
    p += sizeof flow_key.dst.addr;
    for (uint16_t field : {flow_key.sport, flow_key.dport, flow_key.family}) {
        *p++ = uint8_t(field);
        *p++ = uint8_t(field >> 8);
    }
    return size_t(siphash24(key, bytes, sizeof bytes));
}

// SplitMix64's finaliser: every input bit reaches every output bit.
static uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t file_identity(const flow_addr &key, int32_t vlan, uint64_t connection_count) {
    const byte_view src{key.src.addr, sizeof key.src.addr};
    const byte_view dst{key.dst.addr, sizeof key.dst.addr};
    uint64_t h = mix64(0x243F6A8885A308D3ull ^ key.family);
    for (size_t offset = 0; offset < 16; offset += 8) {
        h = mix64(h ^ (uint64_t(src.le32(offset)) << 32 | src.le32(offset + 4)));
        h = mix64(h ^ (uint64_t(dst.le32(offset)) << 32 | dst.le32(offset + 4)));
    }
    h = mix64(h ^ (uint64_t(uint32_t(vlan)) << 32 | uint32_t(key.sport) << 16 | key.dport));
    return mix64(h ^ connection_count);
}
