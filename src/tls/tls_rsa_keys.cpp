#include "tls/tls_rsa_keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The library's reason for the last failure, or what was expected.
std::string library_reason(const char *otherwise) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return otherwise;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

tls_rsa_keys::~tls_rsa_keys() {
    for (EVP_PKEY *key : keys) EVP_PKEY_free(key);
}

bool tls_rsa_keys::add_file(const std::string &path, std::string *error) {
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    // No passphrase callback: a key that asks for one is refused, not
    // waited on at a terminal.
    EVP_PKEY *key = PEM_read_PrivateKey(
        file, nullptr, [](char *, int, int, void *) { return 0; }, nullptr);
    fclose(file);
    if (!key) {
        *error = path + ": no PEM private key (" + library_reason("unreadable") + ")";
        return false;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *error = path + ": not an RSA private key";
        return false;
    }
    keys.push_back(key);
    return true;
}

bool tls_rsa_keys::decrypt_premaster(byte_view encrypted, std::vector<uint8_t> *premaster) const {
    for (EVP_PKEY *key : keys) {
        if (size_t(EVP_PKEY_get_size(key)) != encrypted.len) continue;
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
            continue;
        std::vector<uint8_t> out(encrypted.len);
        size_t len = out.size();
        if (EVP_PKEY_decrypt(context.get(), out.data(), &len, encrypted.data, encrypted.len) <= 0 ||
            len != tls_rsa_premaster_bytes) {
            ERR_clear_error();
            continue;
        }
        premaster->assign(out.begin(), out.begin() + len);
        return true;
    }
    return false;
}
