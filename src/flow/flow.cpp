// Flow identity: addresses, the flow key and its hash, the IPv6 text form
// file names use, and the flow's file name (see filename_template.h).
#include <cstdio>
#include <cstring>

#include "base/brisand.h"
#include "flow/filename_template.h"
#include "flow/flow_settings.h"
#include "flow/tcpdemux.h"

std::string flow::filename_template = default_filename_template;
const int32_t flow::NO_VLAN;

ipaddr::ipaddr(uint32_t ip4_as_stored) : addr() { memcpy(addr, &ip4_as_stored, 4); }

ipaddr::ipaddr(const uint8_t *addr16) { memcpy(addr, addr16, sizeof addr); }

ipaddr ipaddr::from_ipv4_bytes(const uint8_t *p) {
    ipaddr a;
    memcpy(a.addr, p, 4);
    return a;
}

bool ipaddr::operator==(const ipaddr &other) const {
    return memcmp(addr, other.addr, sizeof addr) == 0;
}

bool flow_addr::operator==(const flow_addr &other) const {
    return sport == other.sport && dport == other.dport && family == other.family &&
           src == other.src && dst == other.dst;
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

// RFC 5952 shape without its dotted IPv4 tail: the longest run of zero
// groups (leftmost on a tie, a single group included) becomes "::".
static const char *inet_ntop6(const uint8_t *src, char *dst, size_t size) {
    uint16_t groups[8];
    for (int i = 0; i < 8; i++) groups[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);

    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8; i++) {
        int run = 0;
        while (i + run < 8 && groups[i + run] == 0) run++;
        if (run > best_len) {
            best_start = i;
            best_len = run;
        }
    }

    char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"];
    size_t used = 0;
    bool need_separator = false;
    for (int i = 0; i < 8; i++) {
        if (i == best_start) {
            used += snprintf(text + used, sizeof text - used, "::");
            i += best_len - 1;
            need_separator = false;
            continue;
        }
        used += snprintf(text + used, sizeof text - used, need_separator ? ":%x" : "%x", groups[i]);
        need_separator = true;
    }
    if (used + 1 > size) return nullptr;
    memcpy(dst, text, used + 1);
    return dst;
}

namespace brisand {
const char *inet_ntop(int af, const void *src, char *dst, size_t size) {
    if (af != family_ipv6 || !src || !dst) return nullptr;
    return inet_ntop6(static_cast<const uint8_t *>(src), dst, size);
}
}  // namespace brisand

std::string flow::filename() const { return expand_filename_template(filename_template, *this); }

void flow::print_usage() { print_filename_template_usage(filename_template); }
