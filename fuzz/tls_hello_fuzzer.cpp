// libFuzzer target: arbitrary bytes as the plaintext records that open one
// side of a TLS connection, through the record header, the handshake
// framer, the hello and EncryptedExtensions parsers and JA3, and as
// key-log text through the key store. The TLS stage that will read these
// from flow files is reached from a capture only through a whole TCP flow,
// so this target feeds the parsers directly.
//
// The first byte chooses the mode:
//   bit 0: the rest is key-log text
//   bits 1-3: with records, the bytes are handed to the framer in pieces
//             of 1 << (those bits) bytes instead of whole records
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tls/ja3.h"
#include "tls/tls_hello.h"
#include "tls/tls_key_log.h"

namespace {

// Every message parsed as whatever its type says it is.
void parse_message(const tls_handshake_message &message) {
    switch (message.type) {
    case tls_handshake_type::client_hello: {
        tls_client_hello hello;
        if (parse_tls_client_hello(message.body, &hello) == tls_parse_error::none) (void)ja3_of(hello);
        break;
    }
    case tls_handshake_type::server_hello: {
        tls_server_hello hello;
        if (parse_tls_server_hello(message.body, &hello) == tls_parse_error::none) {
            (void)ja3s_of(hello);
            (void)tls_negotiated_version(hello);
        }
        break;
    }
    case tls_handshake_type::encrypted_extensions: {
        tls_encrypted_extensions extensions;
        (void)parse_tls_encrypted_extensions(message.body, &extensions);
        break;
    }
    default: break;
    }
}

void frame(tls_handshake_framer &framer, byte_view piece) {
    framer.add(piece);
    tls_handshake_message message;
    while (framer.next(&message) == tls_parse_error::none) parse_message(message);
}

void read_records(byte_view bytes, size_t piece_bytes) {
    tls_handshake_framer framer;
    std::vector<uint8_t> handshake;
    while (bytes.len > 0) {
        tls_record_header header;
        if (read_tls_record_header(bytes, &header) != tls_parse_error::none) break;
        byte_view payload = bytes.from(tls_record_header_bytes).first(header.length);
        if (header.content_type == tls_content_type::handshake) {
            if (piece_bytes == 0) frame(framer, payload);
            handshake.insert(handshake.end(), payload.data, payload.data + payload.len);
        }
        bytes = bytes.from(tls_record_header_bytes + header.length);
    }
    if (piece_bytes == 0) return;
    byte_view all{handshake.data(), handshake.size()};
    for (size_t pos = 0; pos < all.len; pos += piece_bytes) frame(framer, all.from(pos).first(piece_bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    byte_view rest{data + 1, size - 1};
    if (mode & 1) {
        tls_key_store store;
        std::vector<std::string> messages;
        store.add_text(std::string_view(reinterpret_cast<const char *>(rest.data), rest.len), "fuzz", &messages);
        return 0;
    }
    unsigned piece_bits = (mode >> 1) & 7;
    read_records(rest, piece_bits ? size_t(1) << piece_bits : 0);
    return 0;
}
