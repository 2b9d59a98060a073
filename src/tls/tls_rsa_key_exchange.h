// TLS 1.2 connections of RSA key exchange decrypted without a key log,
// from the server's private key, as tshark's RSA key list does: the client
// sends the pre-master secret encrypted to the server's key in its
// ClientKeyExchange, so the key opens it and the master secret follows
// from the hellos (or, with the extended master secret, from the hash of
// the handshake up to that message). Only the first handshake of a
// connection is in the clear; a renegotiation's needs the key log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "tls/tls_key_log.h"
#include "tls/tls_record_walk.h"

struct evp_pkey_st;

class tls_rsa_keys {
public:
    tls_rsa_keys() = default;
    ~tls_rsa_keys();

    // Adds the RSA private key of a PEM file (PKCS#1 or PKCS#8, not
    // encrypted). False with "FILE: reason" in *error.
    bool add_pem_file(const std::string &path, std::string *error);
    bool empty() const { return keys.empty(); }

    // The pre-master secret an encrypted ClientKeyExchange holds, opened
    // by the first key it fits; false when none opens it to 48 bytes of
    // a TLS version.
    bool open_premaster(byte_view encrypted, std::array<uint8_t, 48> *premaster) const;

private:
    tls_rsa_keys(const tls_rsa_keys &) = delete;
    tls_rsa_keys &operator=(const tls_rsa_keys &) = delete;
    std::vector<evp_pkey_st *> keys;  // owned
};

struct tls_settings;
// Loads every --tls-rsa-key file; false with the message in *error.
bool load_tls_rsa_keys(const tls_settings &settings, tls_rsa_keys &keys, std::string *error);

// Whether the suite's key exchange is RSA (TLS_RSA_WITH_*).
bool rsa_key_exchange_suite(uint16_t suite);

// The master secret of the first handshake of a TLS 1.2 connection of RSA
// key exchange, from both directions' cleartext handshakes and the keys.
// False when the handshake lacks a message it needs (its bytes lost or not
// captured), is not of RSA key exchange, or no key opens it.
bool tls12_rsa_master_secret(const tls_stream &client, const tls_stream &server, const tls_rsa_keys &keys,
                             tls_secret *master);
