// TLS records for the tests of the stage that reads them: sealed as a
// sender does, with libcrypto's encrypting side, and laid out as a flow
// file holds them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "tls/tls_record_protection.h"
#include "tls/tls_record_walk.h"

namespace sealing {

inline void put_be64(uint8_t *out, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) out[i] = uint8_t(v);
}

inline bool ccm(tls_bulk b) { return b == tls_bulk::aes_128_ccm || b == tls_bulk::aes_128_ccm_8; }

// AEAD sealing as a TLS stack does it; returns ciphertext || tag.
inline tls_bytes aead_seal(const tls_cipher_suite &suite, const record_keys &keys, const uint8_t nonce[12],
                           const tls_bytes &aad, const tls_bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const int tag_len = int(tag_bytes(suite.bulk));
    int len = 0;
    EVP_EncryptInit_ex(ctx, libcrypto_cipher(suite.bulk), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    if (ccm(suite.bulk)) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_len, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, keys.key.data(), nonce);
    if (ccm(suite.bulk)) EVP_EncryptUpdate(ctx, nullptr, &len, nullptr, int(plain.size()));
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size()));
    tls_bytes out(plain.size() + size_t(tag_len) + 16);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
    int final_len = 0;
    EVP_EncryptFinal_ex(ctx, out.data() + len, &final_len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_len, out.data() + plain.size());
    out.resize(plain.size() + size_t(tag_len));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline tls_bytes tls12_aad(uint64_t seq, const record_header &h, size_t len) {
    tls_bytes aad(13);
    put_be64(aad.data(), seq);
    aad[8] = h.type;
    aad[9] = uint8_t(h.version >> 8);
    aad[10] = uint8_t(h.version);
    aad[11] = uint8_t(len >> 8);
    aad[12] = uint8_t(len);
    return aad;
}

inline const char *mac_name(tls_mac mac) {
    return mac == tls_mac::sha1 ? "SHA1" : mac == tls_mac::sha384 ? "SHA384" : "SHA256";
}

inline tls_bytes hmac(const tls_cipher_suite &suite, const record_keys &keys, const tls_bytes &prefix,
                      const tls_bytes &data) {
    tls_bytes all = prefix;
    all.insert(all.end(), data.begin(), data.end());
    unsigned char out[64];
    unsigned int out_len = 0;
    HMAC(EVP_get_digestbyname(mac_name(suite.mac)), keys.mac_key.data(), int(keys.mac_key.size()), all.data(),
         all.size(), out, &out_len);
    return tls_bytes(out, out + out_len);
}

inline tls_bytes cbc_encrypt(const tls_cipher_suite &suite, const record_keys &keys, const tls_bytes &iv,
                             tls_bytes plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, libcrypto_cipher(suite.bulk), nullptr, keys.key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    tls_bytes out(plain.size() + 16);
    int len = 0, final_len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &final_len);
    out.resize(size_t(len + final_len));
    EVP_CIPHER_CTX_free(ctx);
    tls_bytes record = iv;
    record.insert(record.end(), out.begin(), out.end());
    return record;
}

inline void add_cbc_padding(tls_bytes &data) {
    const uint8_t pad = uint8_t(15 - data.size() % 16);
    data.insert(data.end(), size_t(pad) + 1, pad);
}

// One record's body as the sender makes it.
inline tls_bytes seal(const tls_cipher_suite &suite, bool tls13, bool etm, const record_keys &keys,
                      const record_header &h, uint64_t seq, const tls_bytes &plain) {
    if (!is_cbc(suite.bulk)) {
        uint8_t nonce[12];
        const bool explicit_nonce = !tls13 && suite.bulk != tls_bulk::chacha20_poly1305;
        tls_bytes body;
        if (explicit_nonce) {
            memcpy(nonce, keys.iv.data(), 4);
            put_be64(nonce + 4, seq * 7 + 3);  // any value: the sender chooses it
            body.assign(nonce + 4, nonce + 12);
        } else {
            memcpy(nonce, keys.iv.data(), 12);
            uint8_t s[8];
            put_be64(s, seq);
            for (int i = 0; i < 8; i++) nonce[4 + i] ^= s[i];
        }
        const size_t body_len = body.size() + plain.size() + tag_bytes(suite.bulk);
        tls_bytes aad = tls13 ? tls_bytes{h.type, uint8_t(h.version >> 8), uint8_t(h.version), uint8_t(body_len >> 8),
                                          uint8_t(body_len)}
                              : tls12_aad(seq, h, plain.size());
        tls_bytes sealed = aead_seal(suite, keys, nonce, aad, plain);
        body.insert(body.end(), sealed.begin(), sealed.end());
        return body;
    }
    const tls_bytes iv(16, uint8_t(seq + 9));
    if (etm) {
        tls_bytes padded = plain;
        add_cbc_padding(padded);
        tls_bytes body = cbc_encrypt(suite, keys, iv, padded);
        tls_bytes mac = hmac(suite, keys, tls12_aad(seq, h, body.size()), body);
        body.insert(body.end(), mac.begin(), mac.end());
        return body;
    }
    tls_bytes inner = plain;
    tls_bytes mac = hmac(suite, keys, tls12_aad(seq, h, plain.size()), plain);
    inner.insert(inner.end(), mac.begin(), mac.end());
    add_cbc_padding(inner);
    return cbc_encrypt(suite, keys, iv, inner);
}

}  // namespace sealing

// A record of len bytes of body after its header.
inline void add_test_record(std::vector<uint8_t> &stream, uint8_t type, const std::vector<uint8_t> &body,
                            uint16_t version = 0x0303) {
    stream.insert(stream.end(),
                  {type, uint8_t(version >> 8), uint8_t(version), uint8_t(body.size() >> 8), uint8_t(body.size())});
    stream.insert(stream.end(), body.begin(), body.end());
}

// A flow file's bytes and holes as the walk reads them.
inline tls_stream test_stream(const std::vector<uint8_t> &b, const std::vector<byte_span> *holes = nullptr) {
    tls_stream s;
    s.bytes = byte_view{b.data(), b.size()};
    s.holes = holes;
    return s;
}
