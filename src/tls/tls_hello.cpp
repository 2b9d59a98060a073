// The record header, handshake framing and the hellos, read field by field.
#include "tls/tls_hello.h"

const char *tls_parse_error_name(tls_parse_error error) {
    switch (error) {
    case tls_parse_error::none: return "none";
    case tls_parse_error::incomplete: return "incomplete";
    case tls_parse_error::truncated: return "truncated";
    case tls_parse_error::trailing_bytes: return "trailing_bytes";
    case tls_parse_error::unknown_content_type: return "unknown_content_type";
    case tls_parse_error::not_tls_version: return "not_tls_version";
    case tls_parse_error::record_too_long: return "record_too_long";
    case tls_parse_error::message_too_long: return "message_too_long";
    case tls_parse_error::malformed_extension: return "malformed_extension";
    case tls_parse_error::duplicate_extension: return "duplicate_extension";
    }
    return "unknown";
}

bool is_tls_grease(uint16_t value) {
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}
