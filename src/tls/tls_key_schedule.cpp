#include "tls/tls_key_schedule.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <string>

namespace {

// One derivation through EVP_KDF: fetched, run and freed here, so a
// failure anywhere leaves nothing behind.
bool derive(const char *kdf_name, OSSL_PARAM *params, size_t len, tls_bytes *out) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    out->assign(len, 0);
    bool ok = EVP_KDF_derive(ctx, out->data(), len, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) out->clear();
    return ok;
}

OSSL_PARAM octets(const char *name, byte_view bytes) {
    // libcrypto only reads these; its parameter type is not const.
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t *>(bytes.data), bytes.len);
}

OSSL_PARAM digest_param(tls_hash hash) {
    return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(hash_name(hash)), 0);
}

byte_view view_of(const tls_bytes &bytes) { return byte_view{bytes.data(), bytes.size()}; }

}  // namespace

bool hkdf_extract(tls_hash hash, byte_view salt, byte_view input_key, tls_bytes *prk) {
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), digest_param(hash),
                           octets(OSSL_KDF_PARAM_KEY, input_key), octets(OSSL_KDF_PARAM_SALT, salt),
                           OSSL_PARAM_construct_end()};
    return derive("HKDF", params, hash_bytes(hash), prk);
}

bool hkdf_expand(tls_hash hash, byte_view prk, byte_view info, size_t len, tls_bytes *out) {
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), digest_param(hash),
                           octets(OSSL_KDF_PARAM_KEY, prk), octets(OSSL_KDF_PARAM_INFO, info),
                           OSSL_PARAM_construct_end()};
    return derive("HKDF", params, len, out);
}

bool hkdf_expand_label(tls_hash hash, byte_view secret, const char *label, byte_view context, size_t len,
                       tls_bytes *out) {
    std::string full_label = std::string("tls13 ") + label;
    if (len > 0xffff || full_label.size() > 255 || context.len > 255) return false;
    tls_bytes info;
    info.push_back(uint8_t(len >> 8));
    info.push_back(uint8_t(len));
    info.push_back(uint8_t(full_label.size()));
    info.insert(info.end(), full_label.begin(), full_label.end());
    info.push_back(uint8_t(context.len));
    info.insert(info.end(), context.data, context.data + context.len);
    return hkdf_expand(hash, secret, view_of(info), len, out);
}

bool tls13_record_keys(const tls_cipher_suite &suite, byte_view traffic_secret, record_keys *keys) {
    const byte_view no_context{nullptr, 0};
    keys->mac_key.clear();
    return hkdf_expand_label(suite.hash, traffic_secret, "key", no_context, key_bytes(suite.bulk), &keys->key) &&
           hkdf_expand_label(suite.hash, traffic_secret, "iv", no_context, fixed_iv_bytes(suite), &keys->iv);
}

bool tls13_next_traffic_secret(tls_hash hash, byte_view traffic_secret, tls_bytes *next) {
    return hkdf_expand_label(hash, traffic_secret, "traffic upd", byte_view{nullptr, 0}, hash_bytes(hash), next);
}

bool tls12_record_keys(const tls_cipher_suite &suite, byte_view master_secret, byte_view client_random,
                       byte_view server_random, tls12_keys *keys) {
    // The seed is server random then client random (RFC 5246 section 6.3).
    tls_bytes seed(server_random.data, server_random.data + server_random.len);
    seed.insert(seed.end(), client_random.data, client_random.data + client_random.len);
    static const char label[] = "key expansion";
    const size_t mac_len = mac_bytes(suite.mac), key_len = key_bytes(suite.bulk);
    const size_t iv_len = fixed_iv_bytes(suite);
    OSSL_PARAM params[] = {digest_param(suite.hash), octets(OSSL_KDF_PARAM_SECRET, master_secret),
                           octets(OSSL_KDF_PARAM_SEED,
                                  byte_view{reinterpret_cast<const uint8_t *>(label), strlen(label)}),
                           octets(OSSL_KDF_PARAM_SEED, view_of(seed)), OSSL_PARAM_construct_end()};
    tls_bytes block;
    if (!derive("TLS1-PRF", params, 2 * (mac_len + key_len + iv_len), &block)) return false;
    const uint8_t *at = block.data();
    auto take = [&at](size_t n) {
        tls_bytes part(at, at + n);
        at += n;
        return part;
    };
    keys->client.mac_key = take(mac_len);
    keys->server.mac_key = take(mac_len);
    keys->client.key = take(key_len);
    keys->server.key = take(key_len);
    keys->client.iv = take(iv_len);
    keys->server.iv = take(iv_len);
    return true;
}
