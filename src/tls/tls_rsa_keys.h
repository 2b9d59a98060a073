// Servers' RSA private keys (--tls-rsa-key), for TLS 1.2 connections whose
// key exchange is RSA: their ClientKeyExchange holds the pre-master secret
// encrypted to the server's key (RFC 5246 section 7.4.7.1), so the key
// opens it and the master secret follows, as from a key log's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

typedef struct evp_pkey_st EVP_PKEY;

// The pre-master secret of RSA key exchange: the client's version and 46
// random bytes.
const size_t tls_rsa_premaster_bytes = 48;

class tls_rsa_keys {
public:
    tls_rsa_keys() {}
    ~tls_rsa_keys();
    // Adds the private key of a PEM file (PKCS #1 or PKCS #8, unencrypted).
    // False with "FILE: reason" in *error when it cannot be read or holds
    // no RSA private key.
    bool add_file(const std::string &path, std::string *error);
    size_t size() const { return keys.size(); }
    // The pre-master secret one of the keys opens from an
    // EncryptedPreMasterSecret; false when none does.
    bool decrypt_premaster(byte_view encrypted, std::vector<uint8_t> *premaster) const;

private:
    tls_rsa_keys(const tls_rsa_keys &) = delete;
    tls_rsa_keys &operator=(const tls_rsa_keys &) = delete;
    std::vector<EVP_PKEY *> keys;  // owned
};
