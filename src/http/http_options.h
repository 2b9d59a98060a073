// What the HTTP extraction is asked to do at each flow's end.
#pragma once

#include <cstdint>

// Decoded bytes of one HTTP body at most, against compression bombs.
constexpr uint64_t default_max_decoded_bytes = uint64_t(1) << 30;

struct http_options {
    bool split_first_response = false;  // -AH, -a
    bool carve_messages = false;        // -AO, -a: carve every HTTP message
    bool decode_bodies = true;          // -Z clears
    uint64_t max_decoded_bytes = default_max_decoded_bytes;  // -E: cap of one decoded object

    bool any() const { return split_first_response || carve_messages; }
};
