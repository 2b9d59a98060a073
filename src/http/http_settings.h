// The HTTP stage's part of the command line.
#pragma once

#include <cstdint>

// Decoded bytes of one HTTP body at most, against compression bombs.
constexpr uint64_t default_max_decoded_body_bytes = uint64_t(1) << 30;

struct http_settings {
    bool split_first_response = false;  // -AH, -a: header, body and decoded body of the first
    bool carve_messages = false;        // -AO, -a: every request and response
    bool decode_bodies = true;          // -Z clears
    uint64_t max_decoded_body_bytes = default_max_decoded_body_bytes;  // -E
    // --identify: each body's type from libmagic, read back once written
    // (about a quarter of a millisecond of CPU an object).
    bool identify_objects = false;
    // Not an option: what the carved messages' URLs begin with, "https"
    // for a stream the TLS stage decrypted.
    const char *url_scheme = "http";
};

// Whether any extraction reads the flows' files at their ends.
inline bool extracts_http(const http_settings &settings) {
    return settings.split_first_response || settings.carve_messages;
}
