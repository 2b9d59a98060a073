// Plaintext TLS handshake bytes: the record header, the handshake messages
// they carry, and the hellos and EncryptedExtensions that say what a
// session negotiated. Pure functions over bytes: each returns a result or a
// named error and never reads past its input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_view.h"

// Record content types (RFC 8446 section 5.1; heartbeat RFC 6520).
namespace tls_content_type {
constexpr uint8_t change_cipher_spec = 20;
constexpr uint8_t alert = 21;
constexpr uint8_t handshake = 22;
constexpr uint8_t application_data = 23;
constexpr uint8_t heartbeat = 24;
}  // namespace tls_content_type

// Handshake message types (RFC 8446 section 4; RFC 5246 section 7.4).
namespace tls_handshake_type {
constexpr uint8_t hello_request = 0;
constexpr uint8_t client_hello = 1;
constexpr uint8_t server_hello = 2;
constexpr uint8_t new_session_ticket = 4;
constexpr uint8_t end_of_early_data = 5;
constexpr uint8_t encrypted_extensions = 8;
constexpr uint8_t certificate = 11;
constexpr uint8_t server_key_exchange = 12;
constexpr uint8_t certificate_request = 13;
constexpr uint8_t server_hello_done = 14;
constexpr uint8_t certificate_verify = 15;
constexpr uint8_t client_key_exchange = 16;
constexpr uint8_t finished = 20;
constexpr uint8_t key_update = 24;
constexpr uint8_t message_hash = 254;
}  // namespace tls_handshake_type

// Extension types this program decodes (IANA TLS ExtensionType registry).
namespace tls_extension_type {
constexpr uint16_t server_name = 0;
constexpr uint16_t supported_groups = 10;
constexpr uint16_t ec_point_formats = 11;
constexpr uint16_t signature_algorithms = 13;
constexpr uint16_t alpn = 16;
constexpr uint16_t encrypt_then_mac = 22;
constexpr uint16_t extended_master_secret = 23;
constexpr uint16_t session_ticket = 35;
constexpr uint16_t pre_shared_key = 41;
constexpr uint16_t early_data = 42;
constexpr uint16_t supported_versions = 43;
constexpr uint16_t psk_key_exchange_modes = 45;
constexpr uint16_t key_share = 51;
}  // namespace tls_extension_type

namespace tls_version {
constexpr uint16_t ssl_3_0 = 0x0300;
constexpr uint16_t tls_1_0 = 0x0301;
constexpr uint16_t tls_1_1 = 0x0302;
constexpr uint16_t tls_1_2 = 0x0303;
constexpr uint16_t tls_1_3 = 0x0304;
}  // namespace tls_version

enum class tls_parse_error {
    none,
    incomplete,            // the bytes end inside a record header or a message: more are needed
    truncated,             // a length inside a message claims more bytes than the message has
    trailing_bytes,        // bytes left after the last field of a message or extension
    unknown_content_type,  // a record header's type is none of 20 to 24: not TLS, or out of step
    not_tls_version,       // a record header's version is not 3.x
    record_too_long,       // a record's length is above tls_max_record_bytes
    message_too_long,      // a handshake message's length is above tls_max_handshake_message_bytes
    invalid_field,         // a field outside its bounds: a session_id over 32 bytes, an empty or odd list
    malformed_extension,   // an extension decoded here does not follow its format
    duplicate_extension,   // an extension type given twice in one message (RFC 8446 section 4.2)
};

// A stable snake_case name: "record_too_long".
const char *tls_parse_error_name(tls_parse_error error);

// GREASE (RFC 8701): 0x0a0a, 0x1a1a, ..., 0xfafa, reserved values clients
// put in their lists so that servers learn to ignore what they do not know.
bool is_tls_grease(uint16_t value);

// ---- Records ---------------------------------------------------------------

constexpr size_t tls_record_header_bytes = 5;
// TLSCiphertext.length may exceed 2^14 by 2048 (RFC 5246 section 6.2.3);
// TLS 1.3 allows less, so one bound serves both.
constexpr size_t tls_max_record_bytes = (size_t(1) << 14) + 2048;

struct tls_record_header {
    uint8_t content_type = 0;
    uint16_t legacy_version = 0;  // 0x0301 to 0x0303 in practice; never 0x0304
    uint16_t length = 0;          // bytes of the record after its header
};

// The header at the front of bytes: none, incomplete (fewer than 5 bytes),
// unknown_content_type, not_tls_version or record_too_long. The header is
// filled also with the errors after incomplete, so a message can name it.
tls_parse_error read_tls_record_header(byte_view bytes, tls_record_header *header);

// ---- Handshake messages ----------------------------------------------------

constexpr size_t tls_handshake_header_bytes = 4;
// The cap on one handshake message's body. It is above OpenSSL's limits (a
// ClientHello of 128 KiB, a certificate chain of 100 KiB by default) and far
// above a ClientHello with post-quantum key shares (ML-KEM-1024 is 1568
// bytes), yet keeps a hostile 16 MiB length from being buffered.
constexpr size_t tls_max_handshake_message_bytes = 256 * 1024;

struct tls_handshake_message {
    uint8_t type = 0;
    uint32_t length = 0;  // the 24-bit length: the body's size
    byte_view body{nullptr, 0};
};

// The message at the front of bytes (handshake-protocol bytes, the payloads
// of consecutive handshake records concatenated): none with the message,
// its body a view into bytes, and *consumed its size with header;
// incomplete when bytes end inside it; message_too_long.
tls_parse_error next_tls_handshake_message(byte_view bytes, tls_handshake_message *message, size_t *consumed);

// Joins handshake records into messages: a message may span many records
// and a record may hold several messages. Call next() until it returns
// incomplete after each add(), so that only the bytes of one unfinished
// message are held.
class tls_handshake_framer {
public:
    // The payload of the next handshake record of the direction.
    void add(byte_view record_payload);
    // The next whole message, its body valid until the next add(): none,
    // incomplete, or message_too_long, after which the framer stays stopped
    // (the stream cannot be framed past a length it will not buffer).
    tls_parse_error next(tls_handshake_message *message);
    // Bytes held that are not yet part of a message returned.
    size_t pending_bytes() const { return buffer.size() - start; }

private:
    std::vector<uint8_t> buffer;  // bytes added and not yet dropped
    size_t start = 0;             // first byte of buffer not yet handed out
    tls_parse_error stopped = tls_parse_error::none;
};

// ---- Hellos ----------------------------------------------------------------

struct tls_extension {
    uint16_t type = 0;
    std::vector<uint8_t> body;  // extension_data, as sent
};

// A ClientHello (RFC 8446 section 4.1.2; RFC 5246 section 7.4.1.2). The
// lists keep the client's order and its GREASE values.
struct tls_client_hello {
    uint16_t legacy_version = 0;
    std::array<uint8_t, 32> random{};
    std::vector<uint8_t> session_id;  // 0 to 32 bytes
    std::vector<uint16_t> cipher_suites;
    std::vector<uint8_t> compression_methods;
    std::vector<tls_extension> extensions;  // in the order sent

    // Decoded from the extensions.
    std::optional<std::string> server_name;  // the first host_name of server_name
    std::vector<std::string> alpn;           // protocols offered ("h2", "http/1.1")
    std::vector<uint16_t> supported_versions;
    std::vector<uint16_t> supported_groups;
    std::vector<uint8_t> ec_point_formats;
    std::vector<uint16_t> signature_algorithms;
    std::vector<uint16_t> key_share_groups;  // the groups of the key shares sent
    std::vector<uint8_t> psk_key_exchange_modes;
    bool pre_shared_key = false;          // a PSK offered (resumption in TLS 1.3)
    bool early_data = false;              // 0-RTT data will follow
    bool extended_master_secret = false;  // RFC 7627
    bool encrypt_then_mac = false;        // RFC 7366
    bool session_ticket_offered = false;  // the extension present, empty or not (RFC 5077)
    bool session_ticket_sent = false;     // with a ticket in it: the client asks to resume

    // With malformed_extension or duplicate_extension: the type at fault.
    uint16_t offending_extension = 0;
};

// The body of a ClientHello message: none, truncated, trailing_bytes,
// invalid_field, malformed_extension or duplicate_extension. A hello
// without extensions (before TLS 1.2 they were optional) is whole.
tls_parse_error parse_tls_client_hello(byte_view body, tls_client_hello *hello);

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest"
// (RFC 8446 section 4.1.3).
extern const std::array<uint8_t, 32> tls_hello_retry_request_random;

// A ServerHello, or a HelloRetryRequest, which has the same form.
struct tls_server_hello {
    uint16_t legacy_version = 0;
    std::array<uint8_t, 32> random{};
    std::vector<uint8_t> session_id;  // TLS 1.3 echoes the client's
    uint16_t cipher_suite = 0;
    uint8_t compression_method = 0;
    std::vector<tls_extension> extensions;

    // Decoded from the extensions.
    std::optional<uint16_t> selected_version;         // supported_versions: TLS 1.3 and later
    std::optional<uint16_t> key_share_group;          // the group of the share, or the one asked for by an HRR
    std::optional<uint16_t> pre_shared_key_identity;  // the PSK the server chose
    std::optional<std::string> alpn;                  // the protocol chosen (TLS 1.2; 1.3 sends it encrypted)
    bool extended_master_secret = false;
    bool encrypt_then_mac = false;
    bool session_ticket = false;  // TLS 1.2: the server will send a NewSessionTicket
    bool hello_retry_request = false;

    uint16_t offending_extension = 0;  // as in tls_client_hello
};

// The body of a ServerHello message; errors as for the ClientHello.
tls_parse_error parse_tls_server_hello(byte_view body, tls_server_hello *hello);

// EncryptedExtensions (TLS 1.3, RFC 8446 section 4.3.1): what the server
// answers to the ClientHello's extensions once the handshake is encrypted.
struct tls_encrypted_extensions {
    std::vector<tls_extension> extensions;
    std::optional<std::string> alpn;  // the protocol chosen
    bool early_data = false;          // the server accepts the client's 0-RTT data
    uint16_t offending_extension = 0;
};

tls_parse_error parse_tls_encrypted_extensions(byte_view body, tls_encrypted_extensions *message);

// ---- What the hellos say together ------------------------------------------

// The version the session runs: supported_versions when the server sent
// it (TLS 1.3 keeps 0x0303 in legacy_version), legacy_version otherwise.
uint16_t tls_negotiated_version(const tls_server_hello &server);

// Whether a TLS 1.2 (or earlier) session reuses an earlier master secret,
// so that its keys are logged under the earlier session's client random
// (a CLIENT_RANDOM line of that connection) or not at all.
enum class tls12_resumption {
    new_session,       // a full handshake: this connection's master secret
    resumed,           // the server echoed the client's non-empty session_id
    ticket_undecided,  // a ticket sent without a session_id: the hellos cannot tell
};

// From the hellos alone. A server that resumes echoes a non-empty
// session_id the client sent, also when it resumes from a ticket (RFC 5077
// section 3.4). A client that sends a ticket with an empty session_id
// cannot be answered that way: the server's next message decides (see
// tls12_resumed_by_next_message). Meaningless for TLS 1.3, whose servers
// always echo the session_id.
tls12_resumption tls12_resumption_of(const tls_client_hello &client, const tls_server_hello &server);

// With ticket_undecided: the server's first record after its hello. A
// resuming server sends ChangeCipherSpec, or a NewSessionTicket before it;
// a new session goes on with Certificate, ServerKeyExchange,
// CertificateRequest or ServerHelloDone. handshake_type is read only for a
// handshake record.
bool tls12_resumed_by_next_message(uint8_t content_type, uint8_t handshake_type);

// TLS 1.2 uses the extended master secret when both sides sent the extension.
bool tls12_uses_extended_master_secret(const tls_client_hello &client, const tls_server_hello &server);
// Both sides sent encrypt_then_mac; it applies only to CBC suites, which
// the decryptor knows.
bool tls12_encrypt_then_mac_agreed(const tls_client_hello &client, const tls_server_hello &server);
