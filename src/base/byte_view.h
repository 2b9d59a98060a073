// The bounds-checked window every decoder reads wire formats through, and
// the byte-order helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// A window on bytes that came from outside (a packet, a file). Every read is
// checked against the end, so a decoder that forgets a length check reads
// zeros instead of running past the buffer.
struct byte_view {
    const uint8_t *data;  // first byte
    size_t len;           // bytes available from data on

    bool has(size_t offset, size_t count) const { return offset <= len && count <= len - offset; }
    uint8_t u8(size_t offset) const { return has(offset, 1) ? data[offset] : 0; }
    uint16_t be16(size_t offset) const { return has(offset, 2) ? uint16_t(data[offset] << 8 | data[offset + 1]) : 0; }
    uint32_t be32(size_t offset) const {
        if (!has(offset, 4)) return 0;
        return uint32_t(data[offset]) << 24 | uint32_t(data[offset + 1]) << 16 | uint32_t(data[offset + 2]) << 8 |
               uint32_t(data[offset + 3]);
    }
    uint32_t le32(size_t offset) const {
        if (!has(offset, 4)) return 0;
        return uint32_t(data[offset + 3]) << 24 | uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 1]) << 8 |
               uint32_t(data[offset]);
    }
    // The bytes from offset on; empty when offset is past the end.
    byte_view from(size_t offset) const {
        return offset <= len ? byte_view{data + offset, len - offset} : byte_view{data + len, 0};
    }
    // At most count bytes from the start.
    byte_view first(size_t count) const { return byte_view{data, count < len ? count : len}; }
};

inline uint16_t swap2(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
inline uint32_t swap4(uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}
