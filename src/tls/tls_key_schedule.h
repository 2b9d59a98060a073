// The key schedules that turn a key log's secrets into record keys: TLS
// 1.3's HKDF-Expand-Label (RFC 8446 section 7) and TLS 1.2's PRF key block
// (RFC 5246 section 6.3), both through libcrypto's EVP_KDF.
#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "tls/tls_cipher_suites.h"

using tls_bytes = std::vector<uint8_t>;

// The key and IV that protect one direction's records.
struct record_keys {
    tls_bytes key;
    tls_bytes iv;       // TLS 1.3 and ChaCha20 nonce base, GCM/CCM salt; empty for CBC
    tls_bytes mac_key;  // TLS 1.2 CBC only
};

// RFC 5869 HKDF-Extract and HKDF-Expand; false when libcrypto fails.
bool hkdf_extract(tls_hash hash, byte_view salt, byte_view input_key, tls_bytes *prk);
bool hkdf_expand(tls_hash hash, byte_view prk, byte_view info, size_t len, tls_bytes *out);
// RFC 8446 section 7.1: HKDF-Expand with the HkdfLabel "tls13 " + label.
bool hkdf_expand_label(tls_hash hash, byte_view secret, const char *label, byte_view context, size_t len,
                       tls_bytes *out);

// The write key and IV of a TLS 1.3 traffic secret (section 7.3).
bool tls13_record_keys(const tls_cipher_suite &suite, byte_view traffic_secret, record_keys *keys);
// The traffic secret after a KeyUpdate (section 7.2).
bool tls13_next_traffic_secret(tls_hash hash, byte_view traffic_secret, tls_bytes *next);

// Both directions' keys of a TLS 1.2 connection from its master secret.
struct tls12_keys {
    record_keys client;
    record_keys server;
};
bool tls12_record_keys(const tls_cipher_suite &suite, byte_view master_secret, byte_view client_random,
                       byte_view server_random, tls12_keys *keys);
