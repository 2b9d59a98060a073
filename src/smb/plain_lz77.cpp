#include "smb/plain_lz77.h"

namespace {

const char *const outcome_names[] = {"ok", "truncated", "bad_offset", "bad_length", "output_too_big"};

// The length of a match past its three-bit field, as MS-XCA 2.4.4 extends
// it: the half byte shared by two matches, then one byte, then two or four.
bool extended_length(byte_view input, size_t *at, size_t *half_byte_at, uint32_t *length) {
    if (*half_byte_at == 0) {
        if (!input.has(*at, 1)) return false;
        *length = input.u8(*at) % 16;
        *half_byte_at = *at;
        *at += 1;
    } else {
        *length = input.u8(*half_byte_at) / 16;
        *half_byte_at = 0;
    }
    if (*length == 15) {
        if (!input.has(*at, 1)) return false;
        *length = input.u8(*at);
        *at += 1;
        if (*length == 255) {
            if (!input.has(*at, 2)) return false;
            *length = uint32_t(input.u8(*at) | input.u8(*at + 1) << 8);
            *at += 2;
            if (*length == 0) {
                if (!input.has(*at, 4)) return false;
                *length = input.le32(*at);
                *at += 4;
            }
            *length = *length < 15 + 7 ? UINT32_MAX : *length - (15 + 7);
            if (*length == UINT32_MAX) return true;
        }
        *length += 15;
    }
    *length += 7;
    return true;
}

}  // namespace

const char *lz77_outcome_name(lz77_outcome outcome) {
    size_t i = size_t(outcome);
    return i < sizeof outcome_names / sizeof outcome_names[0] ? outcome_names[i] : "";
}

lz77_outcome decode_plain_lz77(byte_view input, uint8_t *out, size_t room, size_t *made) {
    size_t at = 0, half_byte_at = 0, written = 0;
    uint32_t flags = 0;
    int flags_left = 0;
    *made = 0;
    for (;;) {
        if (flags_left == 0) {
            if (at == input.len) break;
            if (!input.has(at, 4)) return lz77_outcome::truncated;
            flags = input.le32(at);
            at += 4;
            flags_left = 32;
        }
        flags_left--;
        if (!(flags & (uint32_t(1) << flags_left))) {
            if (at == input.len) break;
            if (written == room) return lz77_outcome::output_too_big;
            out[written++] = input.u8(at++);
            *made = written;
            continue;
        }
        if (at == input.len) break;
        if (!input.has(at, 2)) return lz77_outcome::truncated;
        const uint32_t match = uint32_t(input.u8(at) | input.u8(at + 1) << 8);
        at += 2;
        uint32_t length = match % 8;
        const size_t offset = match / 8 + 1;
        if (length == 7 && !extended_length(input, &at, &half_byte_at, &length)) return lz77_outcome::truncated;
        if (length == UINT32_MAX) return lz77_outcome::bad_length;
        const uint64_t copy = uint64_t(length) + 3;
        if (offset > written) return lz77_outcome::bad_offset;
        if (copy > room - written) return lz77_outcome::output_too_big;
        // Byte by byte: a match may overlap the bytes it makes.
        for (uint64_t i = 0; i < copy; i++, written++) out[written] = out[written - offset];
        *made = written;
    }
    return lz77_outcome::ok;
}
