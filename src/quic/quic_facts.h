// What the QUIC stage found of one connection, as a value the reports
// format: its endpoints and name, version and connection IDs, the hellos,
// how far decryption went and why not further, its packets and streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flow/flow.h"
#include "quic/quic_streams.h"

// How far decryption went.
enum class quic_decryption_status : uint8_t {
    none,          // not even the Initial packets opened
    initial_only,  // the Initial packets (keys from the connection ID); nothing after them
    partial,       // keys for later packets, some of which did not open
    decrypted,     // every packet opened
};
const char *quic_decryption_status_name(quic_decryption_status status);

// Why decryption went no further than it did.
enum class quic_decryption_reason : uint8_t {
    none,                // every packet opened
    no_client_hello,     // the client's first Initial was not captured: no client random to look keys up by
    no_keys,             // the key log holds no secrets for the connection's client random
    keys_wrong,          // the key log's secrets opened none of the packets they are for
    no_server_hello,     // the cipher suite is unknown: the server's Initial was not captured
    unsupported_cipher,  // a cipher suite QUIC allows that is not opened here (AES-CCM)
    packets_failed,      // some packets did not open: damage, or keys missing for some of them
};
const char *quic_decryption_reason_name(quic_decryption_reason reason);

// Why a packet was not read, counted per connection.
enum class quic_packet_failure : uint8_t {
    malformed_header,       // the header or its Length does not fit the datagram
    too_short,              // no room for the sample or the tag
    authentication_failed,  // the AEAD refused it: other keys, or damage
    no_keys,                // keys of its level not known (no key log line, or the hellos not seen)
    malformed_frames,       // it opened, and its frames do not follow their formats
    count_,
};
constexpr size_t quic_packet_failure_count = size_t(quic_packet_failure::count_);
const char *quic_packet_failure_name(quic_packet_failure failure);

struct quic_connection_facts {
    flow named;                       // the client's first address pair, its times and packets: the record's flow facts
    std::string name;                 // the connection's name, "<flow name>-QUIC": its streams' files are "<name>-<id>"
    uint32_t version = 0;             // of the client's first Initial
    uint32_t negotiated_version = 0;  // the other version the server answered in (RFC 9368); 0 if none
    std::string original_dcid;        // hex: the client's first destination ID, which the Initial keys derive from
    std::string client_cid;           // hex: the client's source ID
    std::string server_cid;           // hex: the server's source ID, from its first long header
    uint64_t connection_ids = 0;      // distinct IDs the connection was seen under
    uint64_t client_addresses = 1;    // client address and port pairs (more after a migration)
    uint64_t client_packets = 0;      // packets, coalesced ones each
    uint64_t server_packets = 0;
    uint64_t failed_packets = 0;
    uint64_t failures[quic_packet_failure_count] = {};
    uint64_t datagrams = 0;
    uint64_t crypto_dropped_bytes = 0;  // CRYPTO data past its bound
    bool client_hello = false;          // the ClientHello was read
    bool server_hello = false;
    std::string sni;
    std::vector<std::string> alpn_offered;
    std::string alpn;  // the server's choice (EncryptedExtensions: with keys only)
    uint16_t tls_version = 0;
    uint16_t cipher_suite = 0;
    std::string ja3, ja3_full, ja3s, ja3s_full, ja4;
    quic_decryption_status status = quic_decryption_status::none;
    quic_decryption_reason reason = quic_decryption_reason::no_client_hello;
    uint64_t key_updates = 0;       // key phase changes followed
    uint64_t zero_rtt_packets = 0;  // 0-RTT packets opened
    bool closed = false;            // a CONNECTION_CLOSE was read
    std::vector<quic_stream_record> streams;
    uint64_t streams_past_bound = 0;
    std::string community_id;  // of the first address pair, UDP
};
