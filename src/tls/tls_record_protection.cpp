#include "tls/tls_record_protection.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace {

const size_t aead_nonce_bytes = 12;
const size_t gcm_explicit_nonce_bytes = 8;  // TLS 1.2 GCM and CCM carry them in the record
const size_t cbc_block_bytes = 16;

}  // namespace

const EVP_CIPHER *libcrypto_cipher(tls_bulk bulk) {
    switch (bulk) {
    case tls_bulk::aes_128_gcm: return EVP_aes_128_gcm();
    case tls_bulk::aes_256_gcm: return EVP_aes_256_gcm();
    case tls_bulk::chacha20_poly1305: return EVP_chacha20_poly1305();
    case tls_bulk::aes_128_ccm:
    case tls_bulk::aes_128_ccm_8: return EVP_aes_128_ccm();
    case tls_bulk::aes_128_cbc: return EVP_aes_128_cbc();
    case tls_bulk::aes_256_cbc: return EVP_aes_256_cbc();
    }
    return nullptr;
}

namespace {

bool is_ccm(tls_bulk bulk) { return bulk == tls_bulk::aes_128_ccm || bulk == tls_bulk::aes_128_ccm_8; }

const char *mac_digest_name(tls_mac mac) {
    switch (mac) {
    case tls_mac::sha1: return "SHA1";
    case tls_mac::sha384: return "SHA384";
    default: return "SHA256";
    }
}

void put_be64(uint8_t *out, uint64_t value) {
    for (int i = 7; i >= 0; i--, value >>= 8) out[i] = uint8_t(value);
}

// seq_num, type, version, length: what TLS 1.2 authenticates beside the
// data (RFC 5246 sections 6.2.3.1 and 6.2.3.3).
void tls12_additional_data(uint8_t out[13], uint64_t seq, const record_header &header, size_t length) {
    put_be64(out, seq);
    out[8] = header.type;
    out[9] = uint8_t(header.version >> 8);
    out[10] = uint8_t(header.version);
    out[11] = uint8_t(length >> 8);
    out[12] = uint8_t(length);
}

}  // namespace

const char *record_open_error_name(record_open_error error) {
    switch (error) {
    case record_open_error::none: return "none";
    case record_open_error::too_short: return "too_short";
    case record_open_error::bad_padding: return "bad_padding";
    case record_open_error::authentication_failed: return "authentication_failed";
    case record_open_error::crypto_failure: return "crypto_failure";
    }
    return "unknown";
}

record_protection::~record_protection() { release(); }

void record_protection::release() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    cipher = nullptr;
    mac = nullptr;
    suite = nullptr;
}

bool record_protection::start(const tls_cipher_suite &suite_, bool tls13_, const record_keys &keys_,
                              bool encrypt_then_mac_) {
    release();
    keys = keys_;
    tls13 = tls13_;
    encrypt_then_mac = encrypt_then_mac_;
    if (keys.key.size() != key_bytes(suite_.bulk)) return false;
    cipher = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_DecryptInit_ex(cipher, libcrypto_cipher(suite_.bulk), nullptr, nullptr, nullptr) != 1) {
        release();
        return false;
    }
    bool ready = true;
    if (is_cbc(suite_.bulk)) {
        EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
        EVP_MAC_free(hmac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                const_cast<char *>(mac_digest_name(suite_.mac)), 0),
                               OSSL_PARAM_construct_end()};
        ready = mac && EVP_MAC_CTX_set_params(mac, params) == 1 && EVP_CIPHER_CTX_set_padding(cipher, 0) == 1;
    } else if (!is_ccm(suite_.bulk)) {
        // CCM takes its tag before its key, so it is keyed per record.
        ready = EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_IVLEN, int(aead_nonce_bytes), nullptr) == 1 &&
                EVP_DecryptInit_ex(cipher, nullptr, nullptr, keys.key.data(), nullptr) == 1;
    }
    if (!ready) {
        release();
        return false;
    }
    suite = &suite_;
    return true;
}

record_open_error record_protection::open(const record_header &header, byte_view body, uint64_t seq,
                                          tls_bytes *plaintext) {
    plaintext->clear();  // a record that does not open leaves nothing behind
    if (!suite) return record_open_error::crypto_failure;
    return is_cbc(suite->bulk) ? open_cbc(header, body, seq, plaintext) : open_aead(header, body, seq, plaintext);
}

bool record_protection::aead_decrypt(const uint8_t *nonce, byte_view aad, byte_view ciphertext, byte_view tag,
                                     uint8_t *out) {
    int len = 0;
    void *tag_bytes_in = const_cast<uint8_t *>(tag.data);
    if (is_ccm(suite->bulk)) {
        if (EVP_DecryptInit_ex(cipher, libcrypto_cipher(suite->bulk), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_IVLEN, int(aead_nonce_bytes), nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, int(tag.len), tag_bytes_in) != 1 ||
            EVP_DecryptInit_ex(cipher, nullptr, nullptr, keys.key.data(), nonce) != 1 ||
            EVP_DecryptUpdate(cipher, nullptr, &len, nullptr, int(ciphertext.len)) != 1 ||
            EVP_DecryptUpdate(cipher, nullptr, &len, aad.data, int(aad.len)) != 1)
            return false;
        // CCM checks its tag in this one update.
        return EVP_DecryptUpdate(cipher, out, &len, ciphertext.data, int(ciphertext.len)) == 1;
    }
    if (EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(cipher, nullptr, &len, aad.data, int(aad.len)) != 1 ||
        EVP_DecryptUpdate(cipher, out, &len, ciphertext.data, int(ciphertext.len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, int(tag.len), tag_bytes_in) != 1)
        return false;
    return EVP_DecryptFinal_ex(cipher, out + len, &len) == 1;
}

record_open_error record_protection::open_aead(const record_header &header, byte_view body, uint64_t seq,
                                               tls_bytes *plaintext) {
    const size_t tag_len = tag_bytes(suite->bulk);
    const bool explicit_nonce = !tls13 && suite->bulk != tls_bulk::chacha20_poly1305;
    const size_t nonce_in_record = explicit_nonce ? gcm_explicit_nonce_bytes : 0;
    if (body.len < nonce_in_record + tag_len) return record_open_error::too_short;
    uint8_t nonce[aead_nonce_bytes];
    if (explicit_nonce) {
        memcpy(nonce, keys.iv.data(), 4);
        memcpy(nonce + 4, body.data, gcm_explicit_nonce_bytes);
    } else {
        // The IV with the sequence number XORed into its last 8 bytes.
        memcpy(nonce, keys.iv.data(), aead_nonce_bytes);
        uint8_t seq_bytes[8];
        put_be64(seq_bytes, seq);
        for (size_t i = 0; i < 8; i++) nonce[4 + i] ^= seq_bytes[i];
    }
    const byte_view ciphertext{body.data + nonce_in_record, body.len - nonce_in_record - tag_len};
    const byte_view tag{body.data + body.len - tag_len, tag_len};
    uint8_t aad[13];
    size_t aad_len = 13;
    if (tls13) {
        aad[0] = header.type;
        aad[1] = uint8_t(header.version >> 8);
        aad[2] = uint8_t(header.version);
        aad[3] = uint8_t(body.len >> 8);
        aad[4] = uint8_t(body.len);
        aad_len = 5;
    } else {
        tls12_additional_data(aad, seq, header, ciphertext.len);
    }
    plaintext->resize(ciphertext.len + cbc_block_bytes);  // room for the final call
    if (!aead_decrypt(nonce, byte_view{aad, aad_len}, ciphertext, tag, plaintext->data())) {
        plaintext->clear();
        return record_open_error::authentication_failed;
    }
    plaintext->resize(ciphertext.len);
    return record_open_error::none;
}

bool record_protection::mac_matches(const record_header &header, byte_view covered, uint64_t seq, byte_view expected) {
    uint8_t prefix[13];
    tls12_additional_data(prefix, seq, header, covered.len);
    uint8_t computed[EVP_MAX_MD_SIZE];
    size_t computed_len = 0;
    if (EVP_MAC_init(mac, keys.mac_key.data(), keys.mac_key.size(), nullptr) != 1 ||
        EVP_MAC_update(mac, prefix, sizeof prefix) != 1 || EVP_MAC_update(mac, covered.data, covered.len) != 1 ||
        EVP_MAC_final(mac, computed, &computed_len, sizeof computed) != 1)
        return false;
    return computed_len == expected.len && CRYPTO_memcmp(computed, expected.data, computed_len) == 0;
}

record_open_error record_protection::open_cbc(const record_header &header, byte_view body, uint64_t seq,
                                              tls_bytes *plaintext) {
    const size_t mac_len = mac_bytes(suite->mac);
    plaintext->clear();
    byte_view encrypted = body;  // explicit IV and ciphertext
    if (encrypt_then_mac) {
        if (body.len < mac_len) return record_open_error::too_short;
        encrypted = body.first(body.len - mac_len);
        if (!mac_matches(header, encrypted, seq, body.from(encrypted.len)))
            return record_open_error::authentication_failed;
    }
    if (encrypted.len < 2 * cbc_block_bytes || encrypted.len % cbc_block_bytes != 0)
        return record_open_error::too_short;
    const size_t ciphertext_len = encrypted.len - cbc_block_bytes;
    plaintext->resize(ciphertext_len + cbc_block_bytes);
    int len = 0, final_len = 0;
    if (EVP_DecryptInit_ex(cipher, nullptr, nullptr, keys.key.data(), encrypted.data) != 1 ||
        EVP_DecryptUpdate(cipher, plaintext->data(), &len, encrypted.data + cbc_block_bytes, int(ciphertext_len)) !=
            1 ||
        EVP_DecryptFinal_ex(cipher, plaintext->data() + len, &final_len) != 1) {
        plaintext->clear();
        return record_open_error::crypto_failure;
    }
    plaintext->resize(ciphertext_len);
    // Padding: padding_length + 1 bytes, each holding padding_length.
    const size_t padding = size_t(plaintext->back()) + 1;
    const size_t after_content = padding + (encrypt_then_mac ? 0 : mac_len);
    bool padding_ok = after_content <= plaintext->size();
    for (size_t i = 0; padding_ok && i < padding; i++)
        padding_ok = (*plaintext)[plaintext->size() - 1 - i] == plaintext->back();
    if (!padding_ok) {
        plaintext->clear();
        return encrypt_then_mac ? record_open_error::bad_padding : record_open_error::authentication_failed;
    }
    const size_t content_len = plaintext->size() - after_content;
    if (!encrypt_then_mac && !mac_matches(header, byte_view{plaintext->data(), content_len}, seq,
                                          byte_view{plaintext->data() + content_len, mac_len})) {
        plaintext->clear();
        return record_open_error::authentication_failed;
    }
    plaintext->resize(content_len);
    return record_open_error::none;
}

bool strip_inner_content_type(tls_bytes *plaintext, uint8_t *content_type) {
    size_t end = plaintext->size();
    while (end > 0 && (*plaintext)[end - 1] == 0) end--;
    if (end == 0) return false;
    *content_type = (*plaintext)[end - 1];
    plaintext->resize(end - 1);
    return true;
}
