// Decrypts one direction of a TLS connection from the flow files of both
// its directions: the hellos of both sides choose the keys, the key log
// gives the secrets, and the records of the direction asked for are opened
// in order. A lost segment costs only the records it touches: the walk
// finds the next chain of records and the sequence number that opens it.
// The other direction is read only as far as the handshake needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "tls/ja3.h"
#include "tls/ja4.h"
#include "tls/tls_key_log.h"
#include "tls/tls_record_walk.h"

// Where a direction's decrypted application data goes.
class plaintext_sink {
public:
    virtual ~plaintext_sink() {}
    virtual bool write(byte_view bytes) = 0;
    // Plaintext that was lost: a hole of at least at_least bytes. Returns
    // the bytes the hole takes in the output.
    virtual uint64_t skip(uint64_t at_least) = 0;
};

enum class tls_early_data : uint8_t {
    not_offered,
    accepted,  // the server's EncryptedExtensions said early_data
    rejected,  // offered, and the server did not take it: never processed
    unknown,   // offered; the server's answer is not in the capture
};
const char *tls_early_data_name(tls_early_data status);

// Why bytes of a direction are not in its plaintext.
enum class tls_gap_cause : uint8_t {
    lost_segments,          // the capture lacks bytes of the flow
    authentication_failed,  // a record whose protection did not verify
    cut_at_end,             // the flow ends inside a record
};
// The name the records give it ("lost_segments").
const char *tls_gap_cause_name(tls_gap_cause cause);

// Why a direction's application data was not (all) decrypted.
enum class tls_undecrypted : uint8_t {
    none,                            // it was, as far as the capture holds it
    handshake_lost,                  // bytes lost while the records were in the clear
    application_data_before_keys,    // TLS 1.2 data before any ChangeCipherSpec
    version_not_supported,           // below TLS 1.2
    cipher_suite_not_supported,      // a suite with no decrypter here
    no_key_log,                      // no key log was given
    keys_missing,                    // the key log lacks this session's secrets
    crypto_failure,                  // the keys could not be derived or set up
    handshake_message_too_long,      // a handshake message past the framer's bound
    too_many_handshakes,             // renegotiations past tls_max_handshakes
    lost_segments,                   // no chain of records found after a loss
    resynchronisation_budget_spent,  // trial openings after a loss ran out
    other_direction_missing,         // the hellos the keys need are in a flow not captured
    other_direction_incomplete,      // ... or cut short there
    no_handshake,                    // no hello in either direction
    keys_wrong,                      // secrets found, and no application record opened with them
};
// The name the records give it ("keys_missing"); "" for none.
const char *tls_undecrypted_name(tls_undecrypted reason);

// Bytes a direction lost and what the walk found after them.
struct tls_gap {
    uint64_t plaintext_offset = 0;   // where the hole starts in the decrypted stream
    uint64_t plaintext_hole = 0;     // bytes of that hole
    uint64_t ciphertext_offset = 0;  // where the lost bytes start in the flow file
    uint64_t ciphertext_bytes = 0;   // bytes of the flow file passed over
    uint64_t records_lost = 0;       // as the sequence number found after it proves
    tls_gap_cause cause = tls_gap_cause::lost_segments;
    bool resynchronised = false;  // a record after it was opened
};
// Gaps listed per direction; more are only counted.
constexpr size_t tls_max_gaps_listed = 64;
// Handshakes (renegotiations included) whose hellos are kept.
constexpr size_t tls_max_handshakes = 256;

// What the handshake says; the same for both directions.
struct tls_handshake_facts {
    bool client_hello_seen = false;
    bool server_hello_seen = false;
    tls_client_random client_random{};  // of the first ClientHello, when seen
    uint16_t version = 0;               // negotiated; 0 before a ServerHello
    uint16_t cipher_suite = 0;          // chosen by the first ServerHello
    std::string server_name;            // SNI
    std::string alpn;                   // the protocol chosen
    bool resumed = false;
    bool hello_retry_request = false;
    tls_early_data early_data = tls_early_data::not_offered;
    unsigned handshakes = 0;  // ServerHellos, renegotiations included; HRR not counted
    ja3_fingerprint ja3;      // of the first ClientHello
    std::string ja4;          // of the first ClientHello; empty before one
    ja3_fingerprint ja3s;     // of the first ServerHello
};

// What became of the direction asked for.
struct tls_direction_facts {
    bool from_client = false;
    bool keys_found = false;  // the secrets its protected records needed were in the key log
    tls_undecrypted not_decrypted = tls_undecrypted::none;  // why its application data was not (all) decrypted
    uint64_t records = 0;                                   // records read
    uint64_t records_decrypted = 0;
    uint64_t records_failed = 0;        // protection not verified: never written
    uint64_t plaintext_bytes = 0;       // application data written
    uint64_t early_data_bytes = 0;      // 0-RTT application data decrypted
    uint64_t early_records_unread = 0;  // 0-RTT records whose secret the key log lacks
    unsigned key_updates = 0;
    std::vector<tls_gap> gaps;
    uint64_t gaps_not_listed = 0;
};

struct tls_connection_facts {
    tls_handshake_facts handshake;
    tls_direction_facts direction;
};

class tls_rsa_keys;

// The direction own, its other direction peer (empty when not seen).
// keys may be null (no key log): the handshake facts are still found.
// application receives own's application data; early (may be null) its
// 0-RTT data. rsa_keys (may be null) open the first handshake of a TLS 1.2
// connection of RSA key exchange whose master secret the key log lacks.
// keys_known: only the store's first keys count, those it held when the
// flow ended, however many came since.
tls_connection_facts decrypt_tls_direction(tls_stream own, tls_stream peer, const tls_key_store *keys,
                                           plaintext_sink *application, plaintext_sink *early,
                                           const tls_rsa_keys *rsa_keys = nullptr, size_t keys_known = SIZE_MAX);

// Whether bytes begin as a TLS handshake record does.
bool starts_like_tls(byte_view start);
