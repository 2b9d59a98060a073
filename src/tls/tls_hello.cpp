// The record header, handshake framing and the hellos, read field by field.
#include "tls/tls_hello.h"

#include <bitset>
#include <cstring>
#include <memory>

namespace {

// Reads fields in order from one message or extension. A read past the end
// marks the reader failed and gives zeros or an empty view, so a parser
// checks once, at the end of a group of reads.
class field_reader {
public:
    explicit field_reader(byte_view bytes_) : bytes(bytes_) {}

    uint8_t u8() { return take(1).u8(0); }
    uint16_t u16() { return take(2).be16(0); }
    uint32_t u24() {
        byte_view field = take(3);
        return uint32_t(field.u8(0)) << 16 | field.be16(1);
    }
    byte_view take(size_t count) {
        if (!bytes.has(pos, count)) {
            failed = true;
            pos = bytes.len;
            return byte_view{bytes.data + bytes.len, 0};
        }
        byte_view field{bytes.data + pos, count};
        pos += count;
        return field;
    }
    // A vector with a length prefix of 1 or 2 bytes (RFC 8446 section 3.4).
    byte_view vector8() { return take(u8()); }
    byte_view vector16() { return take(u16()); }

    bool ok() const { return !failed; }
    bool at_end() const { return pos == bytes.len; }
    // What the reads came to: truncated, trailing_bytes or none.
    tls_parse_error end_state() const {
        if (failed) return tls_parse_error::truncated;
        return at_end() ? tls_parse_error::none : tls_parse_error::trailing_bytes;
    }

private:
    byte_view bytes;
    size_t pos = 0;
    bool failed = false;
};

std::vector<uint8_t> copy_of(byte_view bytes) { return std::vector<uint8_t>(bytes.data, bytes.data + bytes.len); }

// A list of 16-bit values filling a vector: false for an odd length, or an
// empty list where the format asks for one value at least.
bool read_u16_list(byte_view list, bool may_be_empty, std::vector<uint16_t> *values) {
    if (list.len % 2 != 0 || (list.len == 0 && !may_be_empty)) return false;
    values->clear();
    for (size_t i = 0; i < list.len; i += 2) values->push_back(list.be16(i));
    return true;
}

bool read_u8_list(byte_view list, std::vector<uint8_t> *values) {
    if (list.len == 0) return false;
    *values = copy_of(list);
    return true;
}

// An extension body that is one vector and nothing after it.
bool whole_vector8(byte_view body, byte_view *list) {
    field_reader reader(body);
    *list = reader.vector8();
    return reader.end_state() == tls_parse_error::none;
}
bool whole_vector16(byte_view body, byte_view *list) {
    field_reader reader(body);
    *list = reader.vector16();
    return reader.end_state() == tls_parse_error::none;
}

// ProtocolNameList (RFC 7301 section 3.1): non-empty names of 1 to 255 bytes.
bool read_alpn(byte_view body, std::vector<std::string> *protocols) {
    byte_view list;
    if (!whole_vector16(body, &list) || list.len == 0) return false;
    field_reader reader(list);
    while (!reader.at_end()) {
        byte_view name = reader.vector8();
        if (!reader.ok() || name.len == 0) return false;
        protocols->emplace_back(reinterpret_cast<const char *>(name.data), name.len);
    }
    return true;
}

// ServerNameList (RFC 6066 section 3): the first host_name is the name;
// entries of other types are skipped, as their form is the same.
bool read_server_name(byte_view body, std::optional<std::string> *name) {
    byte_view list;
    if (!whole_vector16(body, &list) || list.len == 0) return false;
    field_reader reader(list);
    while (!reader.at_end()) {
        uint8_t name_type = reader.u8();
        byte_view host = reader.vector16();
        if (!reader.ok() || host.len == 0) return false;
        if (name_type == 0 && !*name) *name = std::string(reinterpret_cast<const char *>(host.data), host.len);
    }
    return true;
}

// KeyShareClientHello (RFC 8446 section 4.2.8): group and key_exchange.
bool read_client_key_shares(byte_view body, std::vector<uint16_t> *groups) {
    byte_view list;
    if (!whole_vector16(body, &list)) return false;
    field_reader reader(list);
    while (!reader.at_end()) {
        uint16_t group = reader.u16();
        byte_view key_exchange = reader.vector16();
        if (!reader.ok() || key_exchange.len == 0) return false;
        groups->push_back(group);
    }
    return true;
}

// OfferedPsks (RFC 8446 section 4.2.11): identities and binders, neither empty.
bool read_offered_psks(byte_view body) {
    field_reader reader(body);
    byte_view identities = reader.vector16();
    byte_view binders = reader.vector16();
    return reader.end_state() == tls_parse_error::none && identities.len >= 7 && binders.len >= 33;
}

// Extensions that say what they say by being there have empty bodies.
bool present_and_empty(byte_view body, bool *flag) {
    *flag = body.len == 0;
    return *flag;
}

bool decode_client_extension(const tls_extension &extension, tls_client_hello *hello) {
    byte_view body{extension.body.data(), extension.body.size()};
    byte_view list;
    namespace type = tls_extension_type;
    switch (extension.type) {
    case type::server_name: return read_server_name(body, &hello->server_name);
    case type::alpn: return read_alpn(body, &hello->alpn);
    case type::supported_versions:
        return whole_vector8(body, &list) && read_u16_list(list, false, &hello->supported_versions);
    case type::supported_groups:
        return whole_vector16(body, &list) && read_u16_list(list, false, &hello->supported_groups);
    case type::ec_point_formats: return whole_vector8(body, &list) && read_u8_list(list, &hello->ec_point_formats);
    case type::signature_algorithms:
        return whole_vector16(body, &list) && read_u16_list(list, false, &hello->signature_algorithms);
    case type::key_share: return read_client_key_shares(body, &hello->key_share_groups);
    case type::psk_key_exchange_modes:
        return whole_vector8(body, &list) && read_u8_list(list, &hello->psk_key_exchange_modes);
    case type::pre_shared_key: hello->pre_shared_key = read_offered_psks(body); return hello->pre_shared_key;
    case type::early_data: return present_and_empty(body, &hello->early_data);
    case type::extended_master_secret: return present_and_empty(body, &hello->extended_master_secret);
    case type::encrypt_then_mac: return present_and_empty(body, &hello->encrypt_then_mac);
    case type::session_ticket:
        hello->session_ticket_offered = true;
        hello->session_ticket_sent = body.len > 0;
        return true;
    default: return true;
    }
}

// The extensions block that ends a hello, and a message made only of one:
// the list must fill the rest of the message, each type once.
tls_parse_error read_extensions(field_reader &message, std::vector<tls_extension> *extensions, uint16_t *offending) {
    byte_view block = message.vector16();
    if (!message.ok()) return tls_parse_error::truncated;
    if (!message.at_end()) return tls_parse_error::trailing_bytes;
    // One bit per type: a list of thousands of empty extensions stays linear.
    auto seen = std::make_unique<std::bitset<65536>>();
    field_reader reader(block);
    while (!reader.at_end()) {
        uint16_t type = reader.u16();
        byte_view body = reader.vector16();
        if (!reader.ok()) return tls_parse_error::truncated;
        if (seen->test(type)) {
            *offending = type;
            return tls_parse_error::duplicate_extension;
        }
        seen->set(type);
        extensions->push_back(tls_extension{type, copy_of(body)});
    }
    return tls_parse_error::none;
}

// A ServerHello's or EncryptedExtensions' ALPN: exactly one protocol.
bool read_selected_alpn(byte_view body, std::optional<std::string> *protocol) {
    std::vector<std::string> protocols;
    if (!read_alpn(body, &protocols) || protocols.size() != 1) return false;
    *protocol = protocols[0];
    return true;
}

// A body that is one 16-bit value and nothing else.
bool read_single_u16(byte_view body, std::optional<uint16_t> *value) {
    if (body.len != 2) return false;
    *value = body.be16(0);
    return true;
}

// KeyShareServerHello is a group and its key; a HelloRetryRequest names
// only the group it wants (RFC 8446 section 4.2.8).
bool read_server_key_share(byte_view body, bool retry_request, std::optional<uint16_t> *group) {
    if (retry_request) return read_single_u16(body, group);
    field_reader reader(body);
    uint16_t chosen = reader.u16();
    byte_view key_exchange = reader.vector16();
    if (reader.end_state() != tls_parse_error::none || key_exchange.len == 0) return false;
    *group = chosen;
    return true;
}

bool decode_server_extension(const tls_extension &extension, tls_server_hello *hello) {
    byte_view body{extension.body.data(), extension.body.size()};
    namespace type = tls_extension_type;
    switch (extension.type) {
    case type::supported_versions: return read_single_u16(body, &hello->selected_version);
    case type::key_share: return read_server_key_share(body, hello->hello_retry_request, &hello->key_share_group);
    case type::pre_shared_key: return read_single_u16(body, &hello->pre_shared_key_identity);
    case type::alpn: return read_selected_alpn(body, &hello->alpn);
    case type::extended_master_secret: return present_and_empty(body, &hello->extended_master_secret);
    case type::encrypt_then_mac: return present_and_empty(body, &hello->encrypt_then_mac);
    // The server's promise of a NewSessionTicket (RFC 5077 section 3.2).
    case type::session_ticket: return present_and_empty(body, &hello->session_ticket);
    default: return true;
    }
}

bool decode_encrypted_extension(const tls_extension &extension, tls_encrypted_extensions *message) {
    byte_view body{extension.body.data(), extension.body.size()};
    switch (extension.type) {
    case tls_extension_type::alpn: return read_selected_alpn(body, &message->alpn);
    case tls_extension_type::early_data: return present_and_empty(body, &message->early_data);
    default: return true;
    }
}

// Decodes each extension the message kind knows; the first that does not
// follow its format is named.
template <typename message_type, typename decoder>
tls_parse_error decode_each(message_type *message, decoder decode) {
    for (const tls_extension &extension : message->extensions) {
        if (!decode(extension, message)) {
            message->offending_extension = extension.type;
            return tls_parse_error::malformed_extension;
        }
    }
    return tls_parse_error::none;
}

// legacy_version, random and session_id open both hellos.
template <typename hello_type>
tls_parse_error read_hello_start(field_reader &reader, hello_type *hello) {
    hello->legacy_version = reader.u16();
    byte_view random = reader.take(hello->random.size());
    byte_view session_id = reader.vector8();
    if (!reader.ok()) return tls_parse_error::truncated;
    memcpy(hello->random.data(), random.data, random.len);
    if (session_id.len > 32) return tls_parse_error::invalid_field;
    hello->session_id = copy_of(session_id);
    return tls_parse_error::none;
}

}  // namespace

const std::array<uint8_t, 32> tls_hello_retry_request_random = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c,
};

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
    case tls_parse_error::invalid_field: return "invalid_field";
    case tls_parse_error::malformed_extension: return "malformed_extension";
    case tls_parse_error::duplicate_extension: return "duplicate_extension";
    }
    return "unknown";
}

bool is_tls_grease(uint16_t value) { return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff); }

tls_parse_error read_tls_record_header(byte_view bytes, tls_record_header *header) {
    if (bytes.len < tls_record_header_bytes) return tls_parse_error::incomplete;
    header->content_type = bytes.u8(0);
    header->legacy_version = bytes.be16(1);
    header->length = bytes.be16(3);
    if (header->content_type < tls_content_type::change_cipher_spec ||
        header->content_type > tls_content_type::heartbeat)
        return tls_parse_error::unknown_content_type;
    if (header->legacy_version >> 8 != 3) return tls_parse_error::not_tls_version;
    if (header->length > tls_max_record_bytes) return tls_parse_error::record_too_long;
    return tls_parse_error::none;
}

tls_parse_error next_tls_handshake_message(byte_view bytes, tls_handshake_message *message, size_t *consumed) {
    if (bytes.len < tls_handshake_header_bytes) return tls_parse_error::incomplete;
    uint32_t length = uint32_t(bytes.u8(1)) << 16 | bytes.be16(2);
    if (length > tls_max_handshake_message_bytes) return tls_parse_error::message_too_long;
    if (!bytes.has(tls_handshake_header_bytes, length)) return tls_parse_error::incomplete;
    message->type = bytes.u8(0);
    message->length = length;
    message->body = byte_view{bytes.data + tls_handshake_header_bytes, length};
    *consumed = tls_handshake_header_bytes + length;
    return tls_parse_error::none;
}

void tls_handshake_framer::add(byte_view record_payload) {
    if (stopped != tls_parse_error::none) return;
    // What was handed out is dropped first, so the buffer holds only the
    // message being joined and the records after it.
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(start));
    start = 0;
    buffer.insert(buffer.end(), record_payload.data, record_payload.data + record_payload.len);
}

tls_parse_error tls_handshake_framer::next(tls_handshake_message *message) {
    if (stopped != tls_parse_error::none) return stopped;
    size_t consumed = 0;
    byte_view held{buffer.data() + start, buffer.size() - start};
    tls_parse_error error = next_tls_handshake_message(held, message, &consumed);
    if (error == tls_parse_error::none) start += consumed;
    if (error == tls_parse_error::message_too_long) stopped = error;
    return error;
}

tls_parse_error parse_tls_client_hello(byte_view body, tls_client_hello *hello) {
    *hello = tls_client_hello();
    field_reader reader(body);
    tls_parse_error error = read_hello_start(reader, hello);
    if (error != tls_parse_error::none) return error;
    byte_view suites = reader.vector16();
    byte_view compressions = reader.vector8();
    if (!reader.ok()) return tls_parse_error::truncated;
    if (!read_u16_list(suites, false, &hello->cipher_suites) ||
        !read_u8_list(compressions, &hello->compression_methods))
        return tls_parse_error::invalid_field;
    if (reader.at_end()) return tls_parse_error::none;
    error = read_extensions(reader, &hello->extensions, &hello->offending_extension);
    if (error != tls_parse_error::none) return error;
    return decode_each(hello, decode_client_extension);
}

tls_parse_error parse_tls_server_hello(byte_view body, tls_server_hello *hello) {
    *hello = tls_server_hello();
    field_reader reader(body);
    tls_parse_error error = read_hello_start(reader, hello);
    if (error != tls_parse_error::none) return error;
    hello->cipher_suite = reader.u16();
    hello->compression_method = reader.u8();
    if (!reader.ok()) return tls_parse_error::truncated;
    hello->hello_retry_request = hello->random == tls_hello_retry_request_random;
    if (reader.at_end()) return tls_parse_error::none;
    error = read_extensions(reader, &hello->extensions, &hello->offending_extension);
    if (error != tls_parse_error::none) return error;
    return decode_each(hello, decode_server_extension);
}

tls_parse_error parse_tls_encrypted_extensions(byte_view body, tls_encrypted_extensions *message) {
    *message = tls_encrypted_extensions();
    field_reader reader(body);
    tls_parse_error error = read_extensions(reader, &message->extensions, &message->offending_extension);
    if (error != tls_parse_error::none) return error;
    return decode_each(message, decode_encrypted_extension);
}

uint16_t tls_negotiated_version(const tls_server_hello &server) {
    return server.selected_version.value_or(server.legacy_version);
}

tls12_resumption tls12_resumption_of(const tls_client_hello &client, const tls_server_hello &server) {
    if (!client.session_id.empty() && server.session_id == client.session_id) return tls12_resumption::resumed;
    if (client.session_ticket_sent && client.session_id.empty()) return tls12_resumption::ticket_undecided;
    return tls12_resumption::new_session;
}

bool tls12_resumed_by_next_message(uint8_t content_type, uint8_t handshake_type) {
    if (content_type == tls_content_type::change_cipher_spec) return true;
    return content_type == tls_content_type::handshake && handshake_type == tls_handshake_type::new_session_ticket;
}

bool tls12_uses_extended_master_secret(const tls_client_hello &client, const tls_server_hello &server) {
    return client.extended_master_secret && server.extended_master_secret;
}

bool tls12_encrypt_then_mac_agreed(const tls_client_hello &client, const tls_server_hello &server) {
    return client.encrypt_then_mac && server.encrypt_then_mac;
}
