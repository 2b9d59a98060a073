// Flow identity: addresses, the flow key and its hash, and the file name a
// flow gets from the filename template, with the IPv6 text form it uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/brisand.h"
#include "flow/flow.h"

std::string flow::filename_template = "%A.%a-%B.%b%V%v%C%c";
const int32_t flow::NO_VLAN;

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

// The address as file names show it; nothing for a family we do not name.
static void format_address(const ipaddr &a, uint16_t family, char *buf, size_t size) {
    buf[0] = '\0';
    if (family == family_ipv4) {
        snprintf(buf, size, "%03d.%03d.%03d.%03d", a.addr[0], a.addr[1], a.addr[2], a.addr[3]);
    } else if (family == family_ipv6) {
        if (!brisand::inet_ntop(family, a.addr, buf, size)) buf[0] = '\0';
    }
}

static void format_utc_time(time_t seconds, char *buf, size_t size) {
    struct tm calendar;
    buf[0] = '\0';
    if (gmtime_r(&seconds, &calendar)) strftime(buf, size, "%FT%TZ", &calendar);
}

// Expands one code of the template onto out; false for a code outside the set.
static bool expand_code(const flow &f, char code, std::string &out) {
    char scratch[1024];
    scratch[0] = '\0';
    switch (code) {
    case 'A': format_address(f.src, f.family, scratch, sizeof scratch); break;
    case 'B': format_address(f.dst, f.family, scratch, sizeof scratch); break;
    case 'a': snprintf(scratch, sizeof scratch, "%05d", f.sport); break;
    case 'b': snprintf(scratch, sizeof scratch, "%05d", f.dport); break;
    case 'T': format_utc_time(carry_microseconds(f.tstart).tv_sec, scratch, sizeof scratch); break;
    case 't':
        snprintf(scratch, sizeof scratch, "%lld", (long long)carry_microseconds(f.tstart).tv_sec);
        break;
    case 'V':
        if (f.vlan != flow::NO_VLAN) out += "--";
        break;
    case 'v':
        if (f.vlan != flow::NO_VLAN) out += std::to_string(f.vlan);
        break;
    case 'C':
        if (f.connection_count != 0) out += "c";
        break;
    case 'c':
        if (f.connection_count != 0) out += std::to_string(f.connection_count);
        break;
    case '#': out += std::to_string(f.connection_count); break;
    case '%': out += "%"; break;
    default: return false;
    }
    out += scratch;
    return true;
}

std::string flow::filename() const {
    const std::string &tmpl = filename_template;
    std::string out;
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        if (i + 1 == tmpl.size()) {
            fprintf(stderr, "Invalid filename_template: %s cannot end with a %%\n", tmpl.c_str());
            exit(1);
        }
        char code = tmpl[++i];
        if (!expand_code(*this, code, out)) {
            fprintf(stderr, "Invalid filename_template: %s\nunknown character: %c\n", tmpl.c_str(),
                    code);
            exit(1);
        }
    }
    return out;
}

void flow::print_usage() {
    fputs("Filename template format:\n"
          "  %A - source IP address\n"
          "  %a - source IP port\n"
          "  %B - dest IP address\n"
          "  %b - dest IP port\n"
          "  %T - Timestamp in ISO8601 format\n"
          "  %t - Unix time_t\n"
          "  %V - '--' if VLAN is present\n"
          "  %v - VLAN number if VLAN is present\n"
          "  %C - 'c' if connection_count >0\n"
          "  %c - connection_count if connection_count >0 \n"
          "  %# - always output connection count\n"
          "  %% - Output a '%'\n"
          "\n",
          stderr);
    fprintf(stderr, "Default filename template is %s\n", filename_template.c_str());
}
