// Opening protected records: records sealed here with libcrypto's
// encrypting side open to their plaintext under every suite; a record cut
// at any length, or with any byte flipped, never yields plaintext.
#include "tls/tls_record_protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace {

void put_be64(uint8_t *out, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) out[i] = uint8_t(v);
}

const EVP_CIPHER *cipher_of(tls_bulk bulk) {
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

bool ccm(tls_bulk b) { return b == tls_bulk::aes_128_ccm || b == tls_bulk::aes_128_ccm_8; }

// AEAD sealing as a TLS stack does it; returns ciphertext || tag.
tls_bytes aead_seal(const tls_cipher_suite &suite, const record_keys &keys, const uint8_t nonce[12],
                    const tls_bytes &aad, const tls_bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const int tag_len = int(tag_bytes(suite.bulk));
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher_of(suite.bulk), nullptr, nullptr, nullptr);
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

tls_bytes tls12_aad(uint64_t seq, const record_header &h, size_t len) {
    tls_bytes aad(13);
    put_be64(aad.data(), seq);
    aad[8] = h.type;
    aad[9] = uint8_t(h.version >> 8);
    aad[10] = uint8_t(h.version);
    aad[11] = uint8_t(len >> 8);
    aad[12] = uint8_t(len);
    return aad;
}

const char *mac_name(tls_mac mac) {
    return mac == tls_mac::sha1 ? "SHA1" : mac == tls_mac::sha384 ? "SHA384" : "SHA256";
}

tls_bytes hmac(const tls_cipher_suite &suite, const record_keys &keys, const tls_bytes &prefix, const tls_bytes &data) {
    tls_bytes all = prefix;
    all.insert(all.end(), data.begin(), data.end());
    unsigned char out[64];
    unsigned int out_len = 0;
    HMAC(EVP_get_digestbyname(mac_name(suite.mac)), keys.mac_key.data(), int(keys.mac_key.size()), all.data(),
         all.size(), out, &out_len);
    return tls_bytes(out, out + out_len);
}

tls_bytes cbc_encrypt(const tls_cipher_suite &suite, const record_keys &keys, const tls_bytes &iv, tls_bytes plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher_of(suite.bulk), nullptr, keys.key.data(), iv.data());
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

void add_cbc_padding(tls_bytes &data) {
    const uint8_t pad = uint8_t(15 - data.size() % 16);
    data.insert(data.end(), size_t(pad) + 1, pad);
}

// One record's body as the sender makes it.
tls_bytes seal(const tls_cipher_suite &suite, bool tls13, bool etm, const record_keys &keys,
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

struct protection_case {
    uint16_t suite;
    bool tls13;
    bool etm;
};

const protection_case cases[] = {
    {0x1301, true, false},  {0x1302, true, false},  {0x1303, true, false},  {0x1304, true, false},
    {0x1305, true, false},  {0xc02f, false, false}, {0xc030, false, false}, {0xcca8, false, false},
    {0xc027, false, false}, {0xc027, false, true},  {0xc014, false, false}, {0xc014, false, true},
    {0xc028, false, true},
};

record_keys keys_for(const tls_cipher_suite &suite) {
    record_keys keys;
    keys.key.assign(key_bytes(suite.bulk), 0x5a);
    keys.iv.assign(fixed_iv_bytes(suite), 0xa5);
    keys.mac_key.assign(mac_bytes(suite.mac), 0x3c);
    return keys;
}

std::string label(const protection_case &c) {
    return std::string(find_cipher_suite(c.suite)->name) + (c.etm ? " etm" : "");
}

TEST(record_protection, opens_what_was_sealed) {
    const tls_bytes plain = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', 0x17};
    for (const protection_case &c : cases) {
        const tls_cipher_suite &suite = *find_cipher_suite(c.suite);
        record_keys keys = keys_for(suite);
        record_protection protection;
        ASSERT_TRUE(protection.start(suite, c.tls13, keys, c.etm)) << label(c);
        for (uint64_t seq : {0ull, 1ull, 1000000ull}) {
            record_header h{23, 0x0303, 0};
            tls_bytes body = seal(suite, c.tls13, c.etm, keys, h, seq, plain);
            h.length = uint16_t(body.size());
            tls_bytes opened;
            EXPECT_EQ(protection.open(h, byte_view{body.data(), body.size()}, seq, &opened), record_open_error::none)
                << label(c) << " seq " << seq;
            EXPECT_EQ(opened, plain) << label(c);
            // The wrong sequence number is a failed record, not garbage.
            EXPECT_NE(protection.open(h, byte_view{body.data(), body.size()}, seq + 1, &opened), record_open_error::none)
                << label(c);
            EXPECT_TRUE(opened.empty()) << label(c);
        }
    }
}

TEST(record_protection, cut_or_flipped_records_yield_nothing) {
    const tls_bytes plain(40, 'x');
    for (const protection_case &c : cases) {
        const tls_cipher_suite &suite = *find_cipher_suite(c.suite);
        record_keys keys = keys_for(suite);
        record_protection protection;
        ASSERT_TRUE(protection.start(suite, c.tls13, keys, c.etm));
        record_header h{23, 0x0303, 0};
        tls_bytes body = seal(suite, c.tls13, c.etm, keys, h, 5, plain);
        h.length = uint16_t(body.size());
        for (size_t cut = 0; cut < body.size(); cut++) {
            tls_bytes opened = {1, 2, 3};
            EXPECT_NE(protection.open(h, byte_view{body.data(), cut}, 5, &opened), record_open_error::none)
                << label(c) << " cut at " << cut;
            EXPECT_TRUE(opened.empty()) << label(c) << " cut at " << cut;
        }
        for (size_t at = 0; at < body.size(); at++) {
            tls_bytes flipped = body;
            flipped[at] ^= 0x01;
            tls_bytes opened;
            EXPECT_NE(protection.open(h, byte_view{flipped.data(), flipped.size()}, 5, &opened), record_open_error::none)
                << label(c) << " flipped at " << at;
            EXPECT_TRUE(opened.empty()) << label(c) << " flipped at " << at;
        }
        // The header is authenticated too.
        record_header other = h;
        other.type = 22;
        tls_bytes opened;
        EXPECT_NE(protection.open(other, byte_view{body.data(), body.size()}, 5, &opened), record_open_error::none)
            << label(c);
    }
}

TEST(strip_inner_content_type, padding_and_type) {
    struct {
        tls_bytes in;
        bool ok;
        uint8_t type;
        tls_bytes content;
    } table[] = {
        {{'a', 'b', 23}, true, 23, {'a', 'b'}},
        {{'a', 22, 0, 0, 0}, true, 22, {'a'}},
        {{21}, true, 21, {}},
        {{0, 0, 0}, false, 0, {}},
        {{}, false, 0, {}},
    };
    for (auto &t : table) {
        tls_bytes p = t.in;
        uint8_t type = 0;
        EXPECT_EQ(strip_inner_content_type(&p, &type), t.ok);
        if (t.ok) {
            EXPECT_EQ(type, t.type);
            EXPECT_EQ(p, t.content);
        }
    }
}

}  // namespace
