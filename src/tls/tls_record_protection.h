// Opens protected TLS records of one direction with libcrypto: the AEADs
// of TLS 1.3 (RFC 8446 section 5.2) and TLS 1.2 (RFC 5288, RFC 7905), and
// TLS 1.2 CBC with HMAC, MAC-then-encrypt (RFC 5246 section 6.2.3.2) or
// encrypt-then-MAC (RFC 7366). A record that fails its check yields no
// plaintext.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "tls/tls_cipher_suites.h"
#include "tls/tls_key_schedule.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_mac_ctx_st;

enum class record_open_error : uint8_t {
    none,
    too_short,              // shorter than the suite's nonce, tag, MAC or block
    bad_padding,            // CBC padding malformed (MAC-then-encrypt)
    authentication_failed,  // the AEAD tag or the MAC does not match
    crypto_failure,         // libcrypto refused to work
};
const char *record_open_error_name(record_open_error error);

// The 5-byte header of a record: what the AEADs and MACs cover.
struct record_header {
    uint8_t type = 0;
    uint16_t version = 0;
    uint16_t length = 0;  // of the body that follows
};

class record_protection {
public:
    record_protection() {}
    ~record_protection();
    // Keys for the suite; tls13 chooses the TLS 1.3 nonce and additional
    // data. encrypt_then_mac applies to CBC only. False when libcrypto
    // cannot set them up.
    bool start(const tls_cipher_suite &suite, bool tls13, const record_keys &keys, bool encrypt_then_mac);
    bool started() const { return suite != nullptr; }
    // Opens the record's body with sequence number seq. plaintext receives
    // what it protects (for TLS 1.3 still with its inner type and padding);
    // its storage is reused from call to call.
    record_open_error open(const record_header &header, byte_view body, uint64_t seq, tls_bytes *plaintext);

private:
    record_protection(const record_protection &) = delete;
    record_protection &operator=(const record_protection &) = delete;
    void release();
    record_open_error open_aead(const record_header &header, byte_view body, uint64_t seq, tls_bytes *plaintext);
    record_open_error open_cbc(const record_header &header, byte_view body, uint64_t seq, tls_bytes *plaintext);
    bool mac_matches(const record_header &header, byte_view covered, uint64_t seq, byte_view expected);
    bool aead_decrypt(const uint8_t *nonce, byte_view aad, byte_view ciphertext, byte_view tag, uint8_t *out);

    const tls_cipher_suite *suite = nullptr;
    bool tls13 = false;
    bool encrypt_then_mac = false;
    record_keys keys;
    evp_cipher_ctx_st *cipher = nullptr;  // owned; keyed once, except for CCM
    evp_mac_ctx_st *mac = nullptr;        // owned; CBC suites only
};

// libcrypto's cipher of a bulk cipher.
const evp_cipher_st *libcrypto_cipher(tls_bulk bulk);

// TLS 1.3 (RFC 8446 section 5.4): strips the zero padding and the inner
// content type from a record's plaintext. False when it is all zeros.
bool strip_inner_content_type(tls_bytes *plaintext, uint8_t *content_type);
