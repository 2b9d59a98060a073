// QUIC packet protection (RFC 9001 section 5, and RFC 9369 section 3.3 for
// v2's salt and labels): the Initial secrets every observer can derive
// from the client's first destination connection ID, the keys of a
// secret, header protection (AES-ECB or ChaCha20), packet number recovery
// and the AEAD that opens a payload. All cryptography is libcrypto's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "tls/tls_cipher_suites.h"
#include "tls/tls_key_schedule.h"

struct evp_cipher_ctx_st;

// The keys of one direction at one encryption level.
struct quic_packet_keys {
    tls_bulk bulk = tls_bulk::aes_128_gcm;
    tls_hash hash = tls_hash::sha256;
    tls_bytes secret;  // kept for a key update
    tls_bytes key;
    tls_bytes iv;  // 12 bytes
    tls_bytes hp;  // the header protection key
};

// RFC 9001 section 5.2: the client's and server's Initial secrets from the
// destination connection ID of the client's first Initial. False for a
// version without Initial keys here, or when libcrypto fails.
bool quic_initial_secrets(uint32_t version, byte_view client_dcid, tls_bytes *client, tls_bytes *server);

// The packet keys of a secret for an AEAD (RFC 9001 section 5.1); the
// labels are "quic key"/"quic iv"/"quic hp" in v1, "quicv2 ..." in v2.
bool quic_keys_from_secret(uint32_t version, tls_bulk bulk, tls_hash hash, byte_view secret, quic_packet_keys *keys);

// The keys of the next key phase (RFC 9001 section 6): a new secret by
// "quic ku" ("quicv2 ku"), its key and IV; the header protection key stays.
bool quic_next_phase_keys(uint32_t version, const quic_packet_keys &current, quic_packet_keys *next);

// The AEADs QUIC may use: the TLS 1.3 suites but CCM (RFC 9001 section 5.3
// allows AES-CCM, which no browser or server offers; it is not opened here).
bool is_quic_aead(tls_bulk bulk);

// RFC 9000 appendix A.3: the full packet number nearest to the one
// expected after largest_seen, from its pn_bytes low bytes.
uint64_t quic_full_packet_number(uint64_t largest_seen, bool any_seen, uint64_t truncated, size_t pn_bytes);

enum class quic_open_error : uint8_t {
    none,
    too_short,              // no room for the 4 bytes of packet number, the sample or the tag
    authentication_failed,  // the AEAD tag does not match: other keys, or damage
    crypto_failure,         // libcrypto refused to work
};
const char *quic_open_error_name(quic_open_error error);

// One packet's header and plaintext after opening.
struct quic_opened_packet {
    uint8_t first_byte = 0;      // without header protection
    uint64_t packet_number = 0;  // full
    size_t pn_bytes = 0;         // 1 to 4
    bool key_phase = false;      // a short header's key phase bit
    tls_bytes plaintext;         // the frames; its storage reused from call to call
};

// Removes header protection from packet (a copy the caller owns: the header
// is unmasked in place) and returns the mask's first byte bits and the
// truncated packet number. pn_offset: where the packet number starts.
// long_header decides which bits of the first byte are masked.
class quic_packet_opener {
public:
    quic_packet_opener() {}
    ~quic_packet_opener();
    // False when libcrypto cannot set the keys up, or the AEAD is not one
    // QUIC uses.
    bool start(const quic_packet_keys &keys);
    bool started() const { return aead != nullptr; }
    const quic_packet_keys &current_keys() const { return keys; }

    // Header protection off packet's first byte and packet number, in
    // place; the truncated number and its size into *opened.
    quic_open_error unmask_header(std::vector<uint8_t> &packet, size_t pn_offset, bool long_header, uint64_t *truncated,
                                  quic_opened_packet *opened);
    // The payload after the header of header_bytes, opened with the full
    // packet number (the header is the additional data).
    quic_open_error open_payload(const std::vector<uint8_t> &packet, size_t header_bytes, uint64_t packet_number,
                                 quic_opened_packet *opened);

private:
    quic_packet_opener(const quic_packet_opener &) = delete;
    quic_packet_opener &operator=(const quic_packet_opener &) = delete;
    void release();
    bool header_mask(const uint8_t *sample, uint8_t mask[5]);

    quic_packet_keys keys;
    evp_cipher_ctx_st *aead = nullptr;  // owned; keyed once, the nonce set per packet
    evp_cipher_ctx_st *hp = nullptr;    // owned: AES-ECB keyed once, or ChaCha20 keyed per sample
};
