#include "smb/smb2_message.h"

#include <cstring>

#include "smb/plain_lz77.h"

namespace {

uint16_t le16(byte_view v, size_t at) { return uint16_t(v.u8(at) | v.u8(at + 1) << 8); }
uint64_t le64(byte_view v, size_t at) {
    return v.has(at, 8) ? uint64_t(v.le32(at)) | uint64_t(v.le32(at + 4)) << 32 : 0;
}

smb_message_kind kind_of(byte_view protocol) {
    if (!protocol.has(0, 4) || memcmp(protocol.data + 1, "SMB", 3) != 0) return smb_message_kind::other;
    switch (protocol.u8(0)) {
    case 0xFE: return smb_message_kind::smb2;
    case 0xFD: return smb_message_kind::encrypted;
    case 0xFC: return smb_message_kind::compressed;
    case 0xFF: return smb_message_kind::smb1;
    default: return smb_message_kind::other;
    }
}

const size_t body_at = smb2_header_bytes;

// The fixed part of a body: its StructureSize (which counts one byte of a
// variable buffer when there is one) and the bytes it must hold.
smb2_body_outcome check_body(byte_view message, uint16_t structure_size, size_t fixed_bytes) {
    if (!message.has(body_at, fixed_bytes)) return smb2_body_outcome::short_body;
    if (le16(message, body_at) != structure_size) return smb2_body_outcome::bad_structure;
    return smb2_body_outcome::ok;
}

smb2_file_id file_id_at(byte_view message, size_t at) {
    smb2_file_id id;
    id.persistent = le64(message, at);
    id.volatile_id = le64(message, at + 8);
    return id;
}

// A buffer the message gives by its offset from the header and length.
bool buffer_within(byte_view message, uint64_t offset, uint64_t length, byte_span *span) {
    if (offset > message.len || length > message.len - offset) return false;
    span->offset = offset;
    span->len = length;
    return true;
}

void put_utf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | code >> 18);
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

const uint32_t replacement_character = 0xFFFD;

// A string of an NTLMSSP message by its length and offset fields at at.
std::string ntlm_string(byte_view ntlm, size_t at, bool unicode) {
    uint16_t length = le16(ntlm, at);
    uint32_t offset = ntlm.le32(at + 4);
    if (!ntlm.has(offset, length)) return std::string();
    byte_view text = ntlm.from(offset).first(length);
    if (unicode) return utf16le_to_utf8(text);
    std::string out;
    for (size_t i = 0; i < text.len; i++) put_utf8(out, text.data[i]);
    return out;
}

}  // namespace

smb_frame_outcome read_session_message(byte_view data, smb_session_message *message) {
    if (!data.has(0, smb_session_header_bytes)) return smb_frame_outcome::short_header;
    const uint8_t type = data.u8(0);
    message->length = uint32_t(data.u8(1)) << 16 | uint32_t(data.u8(2)) << 8 | data.u8(3);
    if (type == 0x85 && message->length == 0) return smb_frame_outcome::keepalive;
    if (type != 0x00) return smb_frame_outcome::not_session;
    if (!data.has(smb_session_header_bytes, 4)) return smb_frame_outcome::short_header;
    message->kind = kind_of(data.from(smb_session_header_bytes));
    if (message->kind == smb_message_kind::other || message->length < 4) return smb_frame_outcome::not_smb;
    return smb_frame_outcome::ok;
}

smb2_header_outcome read_smb2_header(byte_view message, uint64_t declared_bytes, smb2_header *header) {
    if (!message.has(0, smb2_header_bytes)) return smb2_header_outcome::short_header;
    if (kind_of(message) != smb_message_kind::smb2) return smb2_header_outcome::not_smb2;
    if (le16(message, 4) != smb2_header_bytes) return smb2_header_outcome::bad_structure;
    header->credit_charge = le16(message, 6);
    header->status = message.le32(8);
    header->command = le16(message, 12);
    header->credits = le16(message, 14);
    header->flags = message.le32(16);
    header->next_command = message.le32(20);
    header->message_id = le64(message, 24);
    header->async_id = header->flags & smb2_flag_async ? le64(message, 32) : 0;
    header->tree_id = header->flags & smb2_flag_async ? 0 : message.le32(36);
    header->session_id = le64(message, 40);
    const uint32_t next = header->next_command;
    if (next != 0 && (next < smb2_header_bytes || next >= declared_bytes || next % 8 != 0))
        return smb2_header_outcome::bad_next;
    return smb2_header_outcome::ok;
}

smb2_body_outcome read_create_request(byte_view message, smb2_create_request *request) {
    smb2_body_outcome checked = check_body(message, 57, 56);
    if (checked != smb2_body_outcome::ok) return checked;
    byte_span name;
    if (!buffer_within(message, le16(message, body_at + 44), le16(message, body_at + 46), &name))
        return smb2_body_outcome::bad_buffer;
    request->name = utf16le_to_utf8(message.from(name.offset).first(name.len));
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_create_response(byte_view message, smb2_create_response *response) {
    smb2_body_outcome checked = check_body(message, 89, 88);
    if (checked != smb2_body_outcome::ok) return checked;
    response->end_of_file = le64(message, body_at + 48);
    response->file = file_id_at(message, body_at + 64);
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_read_request(byte_view message, smb2_read_request *request) {
    smb2_body_outcome checked = check_body(message, 49, 48);
    if (checked != smb2_body_outcome::ok) return checked;
    request->length = message.le32(body_at + 4);
    request->offset = le64(message, body_at + 8);
    request->file = file_id_at(message, body_at + 16);
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_read_response(byte_view message, uint64_t declared_bytes, smb2_read_response *response) {
    smb2_body_outcome checked = check_body(message, 17, 16);
    if (checked != smb2_body_outcome::ok) return checked;
    uint32_t length = message.le32(body_at + 4);
    uint8_t offset = message.u8(body_at + 2);
    if (length == 0) offset = uint8_t(body_at + 16);  // no data: the offset says nothing
    if (offset < body_at + 16 || offset > declared_bytes || length > declared_bytes - offset)
        return smb2_body_outcome::bad_buffer;
    response->data = byte_span{offset, length};
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_write_request(byte_view message, uint64_t declared_bytes, smb2_write_request *request) {
    smb2_body_outcome checked = check_body(message, 49, 48);
    if (checked != smb2_body_outcome::ok) return checked;
    uint32_t length = message.le32(body_at + 4);
    uint16_t offset = le16(message, body_at + 2);
    if (length == 0) offset = uint16_t(body_at + 48);
    if (offset < body_at + 48 || offset > declared_bytes || length > declared_bytes - offset)
        return smb2_body_outcome::bad_buffer;
    request->data = byte_span{offset, length};
    request->offset = le64(message, body_at + 8);
    request->file = file_id_at(message, body_at + 16);
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_close_request(byte_view message, smb2_close_request *request) {
    smb2_body_outcome checked = check_body(message, 24, 24);
    if (checked != smb2_body_outcome::ok) return checked;
    request->file = file_id_at(message, body_at + 8);
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_close_response(byte_view message, smb2_close_response *response) {
    smb2_body_outcome checked = check_body(message, 60, 60);
    if (checked != smb2_body_outcome::ok) return checked;
    response->has_attributes = le16(message, body_at + 2) & 0x1;
    response->end_of_file = le64(message, body_at + 48);
    return smb2_body_outcome::ok;
}

smb2_body_outcome read_tree_connect_request(byte_view message, smb2_tree_connect_request *request) {
    smb2_body_outcome checked = check_body(message, 9, 8);
    if (checked != smb2_body_outcome::ok) return checked;
    byte_span path;
    if (!buffer_within(message, le16(message, body_at + 4), le16(message, body_at + 6), &path))
        return smb2_body_outcome::bad_buffer;
    request->path = utf16le_to_utf8(message.from(path.offset).first(path.len));
    return smb2_body_outcome::ok;
}

uint16_t negotiated_dialect(byte_view message) {
    if (check_body(message, 65, 64) != smb2_body_outcome::ok) return 0;
    return le16(message, body_at + 4);
}

std::string session_setup_user(byte_view message) {
    if (check_body(message, 25, 24) != smb2_body_outcome::ok) return std::string();
    byte_span buffer;
    if (!buffer_within(message, le16(message, body_at + 12), le16(message, body_at + 14), &buffer))
        return std::string();
    byte_view security = message.from(buffer.offset).first(buffer.len);
    static const char signature[] = "NTLMSSP";  // with its NUL: eight bytes
    for (size_t at = 0; security.has(at, sizeof signature); at++) {
        if (memcmp(security.data + at, signature, sizeof signature) != 0) continue;
        byte_view ntlm = security.from(at);
        if (ntlm.le32(8) != 3) return std::string();  // not AUTHENTICATE
        const bool unicode = ntlm.le32(60) & 0x1;
        std::string domain = ntlm_string(ntlm, 28, unicode);
        std::string user = ntlm_string(ntlm, 36, unicode);
        if (user.empty()) return std::string();
        return domain.empty() ? user : domain + "\\" + user;
    }
    return std::string();
}

std::string utf16le_to_utf8(byte_view text) {
    std::string out;
    out.reserve(text.len / 2);
    for (size_t at = 0; at + 1 < text.len; at += 2) {
        uint32_t unit = le16(text, at);
        if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < text.len) {
            uint32_t low = le16(text, at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        put_utf8(out, unit >= 0xD800 && unit < 0xE000 ? replacement_character : unit);
    }
    return out;
}

namespace {

const char *const decompression_names[] = {"ok", "short_header", "unsupported_algorithm", "corrupt", "too_big"};

const uint16_t algorithm_none = 0, algorithm_lz77 = 2, algorithm_pattern_v1 = 4;
const uint16_t compression_flag_chained = 1;

// One payload of algorithm into out at *made: raw, plain LZ77 producing
// original bytes, or a byte repeated.
smb_decompression decode_payload(uint16_t algorithm, byte_view payload, uint64_t original, std::vector<uint8_t> &out,
                                 size_t *made) {
    if (algorithm == algorithm_none) original = payload.len;
    if (original > out.size() - *made) return smb_decompression::corrupt;
    uint8_t *at = out.data() + *made;
    if (algorithm == algorithm_none) {
        if (payload.len) memcpy(at, payload.data, payload.len);
    } else if (algorithm == algorithm_lz77) {
        size_t decoded = 0;
        if (decode_plain_lz77(payload, at, size_t(original), &decoded) != lz77_outcome::ok || decoded != original)
            return smb_decompression::corrupt;
    } else if (algorithm == algorithm_pattern_v1) {
        if (!payload.has(0, 8)) return smb_decompression::short_header;
        original = payload.le32(4);
        if (original > out.size() - *made) return smb_decompression::corrupt;
        if (original) memset(at, payload.u8(0), size_t(original));  // an empty output has no buffer
    } else {
        return smb_decompression::unsupported_algorithm;
    }
    *made += size_t(original);
    return smb_decompression::ok;
}

smb_decompression decode_chained(byte_view transform, std::vector<uint8_t> &out) {
    size_t made = 0;
    for (size_t at = 8; at < transform.len;) {
        if (!transform.has(at, 8)) return smb_decompression::short_header;
        const uint16_t algorithm = le16(transform, at);
        const uint32_t length = transform.le32(at + 4);
        at += 8;
        if (!transform.has(at, length)) return smb_decompression::short_header;
        byte_view payload = transform.from(at).first(length);
        uint64_t original = 0;
        if (algorithm != algorithm_none && algorithm != algorithm_pattern_v1) {
            if (!payload.has(0, 4)) return smb_decompression::short_header;
            original = payload.le32(0);
            payload = payload.from(4);
        }
        smb_decompression decoded = decode_payload(algorithm, payload, original, out, &made);
        if (decoded != smb_decompression::ok) return decoded;
        at += length;
    }
    return made == out.size() ? smb_decompression::ok : smb_decompression::corrupt;
}

}  // namespace

const char *smb_decompression_name(smb_decompression outcome) {
    size_t i = size_t(outcome);
    return i < sizeof decompression_names / sizeof decompression_names[0] ? decompression_names[i] : "";
}

smb_decompression decompress_message(byte_view transform, std::vector<uint8_t> &out) {
    out.clear();
    if (!transform.has(0, 16)) return smb_decompression::short_header;
    const uint32_t original = transform.le32(4);
    const bool chained = le16(transform, 10) & compression_flag_chained;
    const uint32_t raw_part = chained ? 0 : transform.le32(12);
    if (uint64_t(original) + raw_part > smb_max_message_bytes) return smb_decompression::too_big;
    out.resize(size_t(original) + (chained ? 0 : raw_part));
    if (chained) return decode_chained(transform, out);
    if (!transform.has(16, raw_part)) return smb_decompression::short_header;
    if (raw_part) memcpy(out.data(), transform.data + 16, raw_part);
    size_t made = raw_part;
    const uint16_t algorithm = le16(transform, 8);
    smb_decompression decoded = decode_payload(algorithm, transform.from(16 + size_t(raw_part)), original, out, &made);
    if (decoded != smb_decompression::ok) return decoded;
    return made == out.size() ? smb_decompression::ok : smb_decompression::corrupt;
}
