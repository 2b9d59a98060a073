#include "quic/quic_protection.h"

#include <openssl/evp.h>

#include <cstring>

#include "quic/quic_packet.h"
#include "tls/tls_record_protection.h"

namespace {

constexpr size_t quic_iv_bytes = 12;
constexpr size_t quic_tag_bytes = 16;
constexpr size_t quic_sample_bytes = 16;
constexpr size_t quic_max_pn_bytes = 4;

// RFC 9001 section 5.2 and RFC 9369 section 3.3.1.
const uint8_t initial_salt_v1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
const uint8_t initial_salt_v2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                   0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

byte_view view_of(const tls_bytes &bytes) { return byte_view{bytes.data(), bytes.size()}; }

const byte_view no_context{nullptr, 0};

struct version_labels {
    const char *key;
    const char *iv;
    const char *hp;
    const char *ku;
};

const version_labels &labels_of(uint32_t version) {
    static const version_labels v1{"quic key", "quic iv", "quic hp", "quic ku"};
    static const version_labels v2{"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
    return version == quic_version_2 ? v2 : v1;
}

}  // namespace

bool quic_initial_secrets(uint32_t version, byte_view client_dcid, tls_bytes *client, tls_bytes *server) {
    byte_view salt;
    if (version == quic_version_1) salt = byte_view{initial_salt_v1, sizeof initial_salt_v1};
    else if (version == quic_version_2) salt = byte_view{initial_salt_v2, sizeof initial_salt_v2};
    else return false;
    tls_bytes initial;
    // An empty ID is allowed to the derivation; libcrypto wants a non-null key.
    static const uint8_t nothing = 0;
    byte_view dcid = client_dcid.len ? client_dcid : byte_view{&nothing, 0};
    return hkdf_extract(tls_hash::sha256, salt, dcid, &initial) &&
           hkdf_expand_label(tls_hash::sha256, view_of(initial), "client in", no_context, 32, client) &&
           hkdf_expand_label(tls_hash::sha256, view_of(initial), "server in", no_context, 32, server);
}

bool is_quic_aead(tls_bulk bulk) {
    return bulk == tls_bulk::aes_128_gcm || bulk == tls_bulk::aes_256_gcm || bulk == tls_bulk::chacha20_poly1305;
}

bool quic_keys_from_secret(uint32_t version, tls_bulk bulk, tls_hash hash, byte_view secret, quic_packet_keys *keys) {
    if (!is_quic_aead(bulk)) return false;
    const version_labels &labels = labels_of(version);
    keys->bulk = bulk;
    keys->hash = hash;
    keys->secret.assign(secret.data, secret.data + secret.len);
    const size_t key_len = key_bytes(bulk);
    return hkdf_expand_label(hash, secret, labels.key, no_context, key_len, &keys->key) &&
           hkdf_expand_label(hash, secret, labels.iv, no_context, quic_iv_bytes, &keys->iv) &&
           hkdf_expand_label(hash, secret, labels.hp, no_context, key_len, &keys->hp);
}

bool quic_next_phase_keys(uint32_t version, const quic_packet_keys &current, quic_packet_keys *next) {
    const version_labels &labels = labels_of(version);
    tls_bytes secret;
    if (!hkdf_expand_label(current.hash, view_of(current.secret), labels.ku, no_context, current.secret.size(),
                           &secret))
        return false;
    next->bulk = current.bulk;
    next->hash = current.hash;
    next->secret = secret;
    next->hp = current.hp;
    return hkdf_expand_label(current.hash, view_of(secret), labels.key, no_context, key_bytes(current.bulk),
                             &next->key) &&
           hkdf_expand_label(current.hash, view_of(secret), labels.iv, no_context, quic_iv_bytes, &next->iv);
}

uint64_t quic_full_packet_number(uint64_t largest_seen, bool any_seen, uint64_t truncated, size_t pn_bytes) {
    const uint64_t expected = any_seen ? largest_seen + 1 : 0;
    const uint64_t window = uint64_t(1) << (pn_bytes * 8);
    const uint64_t half = window / 2;
    const uint64_t mask = window - 1;
    const uint64_t candidate = (expected & ~mask) | truncated;
    // Within (2^62 - window): a packet number never reaches 2^62.
    if (candidate + half <= expected && candidate < (uint64_t(1) << 62) - window) return candidate + window;
    if (candidate > expected + half && candidate >= window) return candidate - window;
    return candidate;
}

const char *quic_open_error_name(quic_open_error error) {
    switch (error) {
    case quic_open_error::none: return "none";
    case quic_open_error::too_short: return "too_short";
    case quic_open_error::authentication_failed: return "authentication_failed";
    case quic_open_error::crypto_failure: return "crypto_failure";
    }
    return "?";
}

quic_packet_opener::~quic_packet_opener() { release(); }

void quic_packet_opener::release() {
    EVP_CIPHER_CTX_free(aead);
    EVP_CIPHER_CTX_free(hp);
    aead = hp = nullptr;
}

bool quic_packet_opener::start(const quic_packet_keys &keys_) {
    release();
    if (!is_quic_aead(keys_.bulk) || keys_.iv.size() != quic_iv_bytes) return false;
    keys = keys_;
    aead = EVP_CIPHER_CTX_new();
    hp = EVP_CIPHER_CTX_new();
    bool ready = aead && hp && EVP_DecryptInit_ex(aead, libcrypto_cipher(keys.bulk), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_AEAD_SET_IVLEN, int(quic_iv_bytes), nullptr) == 1 &&
                 EVP_DecryptInit_ex(aead, nullptr, nullptr, keys.key.data(), nullptr) == 1;
    if (ready && keys.bulk != tls_bulk::chacha20_poly1305) {
        const EVP_CIPHER *ecb = keys.bulk == tls_bulk::aes_256_gcm ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
        ready = EVP_EncryptInit_ex(hp, ecb, nullptr, keys.hp.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(hp, 0) == 1;
    }
    if (!ready) release();
    return ready;
}

// RFC 9001 section 5.4.3 (AES: one block of the sample) and 5.4.4
// (ChaCha20: the sample's first 4 bytes the counter, the rest the nonce,
// over 5 zero bytes) — libcrypto's ChaCha20 IV is those 16 bytes as sent.
bool quic_packet_opener::header_mask(const uint8_t *sample, uint8_t mask[5]) {
    int out_len = 0;
    if (keys.bulk == tls_bulk::chacha20_poly1305) {
        static const uint8_t zeros[5] = {};
        return EVP_EncryptInit_ex(hp, EVP_chacha20(), nullptr, keys.hp.data(), sample) == 1 &&
               EVP_EncryptUpdate(hp, mask, &out_len, zeros, 5) == 1 && out_len == 5;
    }
    uint8_t block[quic_sample_bytes];
    if (EVP_EncryptUpdate(hp, block, &out_len, sample, int(quic_sample_bytes)) != 1 ||
        out_len != int(quic_sample_bytes))
        return false;
    memcpy(mask, block, 5);
    return true;
}

quic_open_error quic_packet_opener::unmask_header(std::vector<uint8_t> &packet, size_t pn_offset, bool long_header,
                                                  uint64_t *truncated, quic_opened_packet *opened) {
    // The sample starts 4 bytes after the packet number's start, whatever
    // its length (RFC 9001 section 5.4.2).
    if (packet.size() < pn_offset + quic_max_pn_bytes + quic_sample_bytes) return quic_open_error::too_short;
    uint8_t mask[5];
    if (!header_mask(packet.data() + pn_offset + quic_max_pn_bytes, mask)) return quic_open_error::crypto_failure;
    packet[0] ^= mask[0] & (long_header ? 0x0f : 0x1f);
    const size_t pn_bytes = size_t(packet[0] & 0x03) + 1;
    uint64_t number = 0;
    for (size_t i = 0; i < pn_bytes; i++) {
        packet[pn_offset + i] ^= mask[1 + i];
        number = number << 8 | packet[pn_offset + i];
    }
    opened->first_byte = packet[0];
    opened->pn_bytes = pn_bytes;
    opened->key_phase = !long_header && (packet[0] & 0x04);
    *truncated = number;
    return quic_open_error::none;
}

quic_open_error quic_packet_opener::open_payload(const std::vector<uint8_t> &packet, size_t header_bytes,
                                                 uint64_t packet_number, quic_opened_packet *opened) {
    if (packet.size() < header_bytes + quic_tag_bytes) return quic_open_error::too_short;
    uint8_t nonce[quic_iv_bytes];
    memcpy(nonce, keys.iv.data(), quic_iv_bytes);
    for (size_t i = 0; i < 8; i++) nonce[quic_iv_bytes - 1 - i] ^= uint8_t(packet_number >> (8 * i));
    const size_t cipher_bytes = packet.size() - header_bytes - quic_tag_bytes;
    if (cipher_bytes == 0) return quic_open_error::too_short;  // a packet holds at least one frame
    opened->plaintext.resize(cipher_bytes);
    opened->packet_number = packet_number;
    int len = 0;
    uint8_t tag[quic_tag_bytes];
    memcpy(tag, packet.data() + header_bytes + cipher_bytes, quic_tag_bytes);
    if (EVP_DecryptInit_ex(aead, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(aead, nullptr, &len, packet.data(), int(header_bytes)) != 1 ||
        EVP_DecryptUpdate(aead, opened->plaintext.data(), &len, packet.data() + header_bytes, int(cipher_bytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_AEAD_SET_TAG, int(quic_tag_bytes), tag) != 1)
        return quic_open_error::crypto_failure;
    int final_len = 0;
    if (EVP_DecryptFinal_ex(aead, opened->plaintext.data() + len, &final_len) != 1) {
        opened->plaintext.clear();
        return quic_open_error::authentication_failed;
    }
    return quic_open_error::none;
}
