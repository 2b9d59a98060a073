#include "input/pcapng_blocks.h"

#include <algorithm>

namespace {

constexpr size_t block_header_bytes = 8;   // type, total length
constexpr size_t block_trailer_bytes = 4;  // the total length again
constexpr uint16_t option_end = 0;
constexpr uint16_t option_if_tsresol = 9;
constexpr uint16_t option_if_tsoffset = 14;
// 10^18 is the finest decimal resolution whose units fit 63 bits; 2^62
// likewise for binary ones.
constexpr uint8_t finest_decimal_exponent = 18;
constexpr uint8_t finest_binary_exponent = 62;

uint16_t u16_of(byte_view bytes, size_t offset, bool big_endian) {
    uint16_t value = bytes.be16(offset);
    return big_endian ? value : swap2(value);
}

uint32_t u32_of(byte_view bytes, size_t offset, bool big_endian) {
    return big_endian ? bytes.be32(offset) : bytes.le32(offset);
}

uint64_t u64_of(byte_view bytes, size_t offset, bool big_endian) {
    uint64_t high = u32_of(bytes, offset, big_endian), low = u32_of(bytes, offset + 4, big_endian);
    return big_endian ? high << 32 | low : low << 32 | high;
}

// The block's fields between its header and its trailer.
byte_view body_of(byte_view block) {
    if (block.len < block_header_bytes + block_trailer_bytes) return byte_view{block.data, 0};
    return block.from(block_header_bytes).first(block.len - block_header_bytes - block_trailer_bytes);
}

bool read_resolution(uint8_t code, int64_t *units_per_second) {
    const bool binary = code & 0x80;
    const uint8_t exponent = code & 0x7f;
    if (exponent > (binary ? finest_binary_exponent : finest_decimal_exponent)) return false;
    int64_t units = 1;
    for (uint8_t i = 0; i < exponent; i++) units *= binary ? 2 : 10;
    *units_per_second = units;
    return true;
}

}  // namespace

// Link type (2), reserved (2), snapshot length (4), then options, each a
// code and a length (2 each) and a value padded to 32 bits.
bool read_interface_block(byte_view block, bool big_endian, pcapng_interface *interface, std::string *why) {
    const byte_view body = body_of(block);
    constexpr size_t fixed_bytes = 8;
    if (!body.has(0, fixed_bytes)) {
        *why = "an interface description block of " + std::to_string(block.len) + " bytes is too short for its fields";
        return false;
    }
    interface->link_type = u16_of(body, 0, big_endian);
    interface->snaplen_bytes = u32_of(body, 4, big_endian);
    for (size_t at = fixed_bytes; body.has(at, 4);) {
        const uint16_t code = u16_of(body, at, big_endian), length = u16_of(body, at + 2, big_endian);
        if (code == option_end || !body.has(at + 4, length)) break;
        const byte_view value = body.from(at + 4).first(length);
        if (code == option_if_tsresol && length == 1 && !read_resolution(value.u8(0), &interface->units_per_second)) {
            *why = "an interface's time resolution of code " + std::to_string(value.u8(0)) + " is finer than any clock";
            return false;
        }
        if (code == option_if_tsoffset && length == 8)
            interface->offset_seconds = int64_t(u64_of(value, 0, big_endian));
        at += 4 + (size_t(length) + 3) / 4 * 4;
    }
    return true;
}

bool is_packet_block(uint32_t type) {
    return type == pcapng_enhanced_packet_type || type == pcapng_simple_packet_type ||
           type == pcapng_obsolete_packet_type;
}

// Enhanced: interface (4), timestamp high and low (4 each), captured and
// original length (4 each), data. Obsolete: interface (2), drops (2), then
// the same. Simple: original length (4), data to the block's end.
bool read_packet_block(byte_view block, uint32_t type, bool big_endian, uint32_t snaplen_bytes, pcapng_packet *packet,
                       std::string *why) {
    const byte_view body = body_of(block);
    if (type == pcapng_simple_packet_type) {
        if (!body.has(0, 4)) {
            *why = "a simple packet block of " + std::to_string(block.len) + " bytes is too short for its fields";
            return false;
        }
        packet->interface_id = 0;
        packet->timestamp = 0;
        packet->wirelen = u32_of(body, 0, big_endian);
        uint64_t caplen = std::min<uint64_t>(packet->wirelen, body.len - 4);
        if (snaplen_bytes != 0) caplen = std::min<uint64_t>(caplen, snaplen_bytes);
        packet->caplen = uint32_t(caplen);
        packet->data = body.from(4).first(packet->caplen);
        return true;
    }
    constexpr size_t fixed_bytes = 20;
    if (!body.has(0, fixed_bytes)) {
        *why = "a packet block of " + std::to_string(block.len) + " bytes is too short for its fields";
        return false;
    }
    packet->interface_id =
        type == pcapng_obsolete_packet_type ? u16_of(body, 0, big_endian) : u32_of(body, 0, big_endian);
    const uint64_t high = u32_of(body, 4, big_endian), low = u32_of(body, 8, big_endian);
    packet->timestamp = high << 32 | low;
    packet->caplen = u32_of(body, 12, big_endian);
    packet->wirelen = u32_of(body, 16, big_endian);
    if (!body.has(fixed_bytes, packet->caplen)) {
        *why = "a packet's captured length of " + std::to_string(packet->caplen) + " bytes runs past its block of " +
               std::to_string(block.len);
        return false;
    }
    packet->data = body.from(fixed_bytes).first(packet->caplen);
    return true;
}

// Units finer than a nanosecond, or binary ones, do not divide a second's
// nanoseconds: the fraction is scaled in 128 bits instead.
capture_frame frame_of_packet(const pcapng_packet &packet, const pcapng_interface &interface) {
    const uint64_t units = uint64_t(interface.units_per_second);
    const int64_t seconds = int64_t(uint64_t(packet.timestamp / units) + uint64_t(interface.offset_seconds));
    const unsigned __int128 fraction = packet.timestamp % units;
    const int64_t nanoseconds = int64_t(fraction * capture_time::nanoseconds_per_second / units);
    return frame_from_record(seconds, nanoseconds, capture_time::nanoseconds_per_second, packet.caplen, packet.wirelen,
                             packet.data.data);
}
