#include "tls/tls_rsa_key_exchange.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/crypto_ready.h"
#include "tls/tls_cipher_suites.h"
#include "tls/tls_hello.h"
#include "tls/tls_key_schedule.h"
#include "tls/tls_settings.h"

namespace {

constexpr size_t premaster_bytes = 48;
// A handshake's cleartext messages up to its ChangeCipherSpec: a chain of
// certificates is the longest, well below this.
constexpr size_t cleartext_handshake_max_bytes = 1 << 20;

// The handshake messages of a direction before its first ChangeCipherSpec,
// each whole (header and body), in order. False when a record is lost or
// cut before it.
bool cleartext_messages(const tls_stream &stream, std::vector<tls_bytes> *messages) {
    tls_handshake_framer framer;
    size_t held = 0;
    for (uint64_t offset = 0;;) {
        stream_record r;
        if (read_stream_record(stream, offset, &r) != record_read::whole) return false;
        offset = r.end();
        if (r.header.content_type == tls_content_type::change_cipher_spec) return true;
        if (r.header.content_type != tls_content_type::handshake) continue;
        framer.add(r.body);
        for (;;) {
            tls_handshake_message m;
            const tls_parse_error error = framer.next(&m);
            if (error == tls_parse_error::incomplete) break;
            if (error != tls_parse_error::none) return false;
            const size_t length = m.body.len;
            tls_bytes whole = {m.type, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
            whole.insert(whole.end(), m.body.data, m.body.data + m.body.len);
            held += whole.size();
            if (held > cleartext_handshake_max_bytes) return false;
            messages->push_back(std::move(whole));
        }
    }
}

byte_view body_of(const tls_bytes &message) { return byte_view{message.data() + 4, message.size() - 4}; }

const tls_bytes *first_of_type(const std::vector<tls_bytes> &messages, uint8_t type) {
    for (const tls_bytes &m : messages)
        if (!m.empty() && m[0] == type) return &m;
    return nullptr;
}

// The session hash of RFC 7627: every message from the ClientHello to the
// ClientKeyExchange, the server's flight between the client's hello and
// the rest of the client's.
bool session_hash(tls_hash hash, const std::vector<tls_bytes> &client, const std::vector<tls_bytes> &server,
                  tls_bytes *out) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_get_digestbyname(hash_name(hash)), nullptr) == 1;
    auto feed = [&](const tls_bytes &m) { ok = ok && EVP_DigestUpdate(context, m.data(), m.size()) == 1; };
    if (ok) feed(client.front());
    for (const tls_bytes &m : server) feed(m);
    for (size_t i = 1; i < client.size(); i++) {
        feed(client[i]);
        if (client[i][0] == tls_handshake_type::client_key_exchange) break;
    }
    unsigned int length = 0;
    out->assign(EVP_MAX_MD_SIZE, 0);
    ok = ok && EVP_DigestFinal_ex(context, out->data(), &length) == 1;
    out->resize(ok ? length : 0);
    EVP_MD_CTX_free(context);
    return ok;
}

}  // namespace

tls_rsa_keys::~tls_rsa_keys() {
    for (EVP_PKEY *key : keys) EVP_PKEY_free(key);
}

bool tls_rsa_keys::add_pem_file(const std::string &path, std::string *error) {
    if (!crypto_ready()) {
        *error = path + ": libcrypto could not be set up";
        return false;
    }
    FILE *file = fopen(path.c_str(), "re");
    if (!file) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char *>(""));
    fclose(file);
    if (!key) {
        *error = path + ": not an unencrypted private key in PEM";
        return false;
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *error = path + ": not an RSA key (only RSA key exchange carries its secret under the server's key)";
        return false;
    }
    keys.push_back(key);
    return true;
}

bool tls_rsa_keys::open_premaster(byte_view encrypted, std::array<uint8_t, 48> *premaster) const {
    for (EVP_PKEY *key : keys) {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
        size_t length = 0;
        tls_bytes out;
        bool opened = context && EVP_PKEY_decrypt_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_decrypt(context, nullptr, &length, encrypted.data, encrypted.len) == 1;
        if (opened) {
            out.assign(length, 0);
            opened = EVP_PKEY_decrypt(context, out.data(), &length, encrypted.data, encrypted.len) == 1;
        }
        EVP_PKEY_CTX_free(context);
        // The secret starts with the client's version, 3 and 1 to 3.
        if (opened && length == premaster_bytes && out[0] == 3 && out[1] >= 1 && out[1] <= 3) {
            std::copy(out.begin(), out.begin() + premaster_bytes, premaster->begin());
            return true;
        }
    }
    return false;
}

bool load_tls_rsa_keys(const tls_settings &settings, tls_rsa_keys &keys, std::string *error) {
    for (const std::string &path : settings.rsa_key_files) {
        std::string reason;
        if (!keys.add_pem_file(path, &reason)) {
            *error = "TLS RSA key " + reason;
            return false;
        }
    }
    return true;
}

bool rsa_key_exchange_suite(uint16_t suite) {
    switch (suite) {
    case 0x002f:  // TLS_RSA_WITH_AES_128_CBC_SHA
    case 0x0035:  // TLS_RSA_WITH_AES_256_CBC_SHA
    case 0x003c:  // TLS_RSA_WITH_AES_128_CBC_SHA256
    case 0x003d:  // TLS_RSA_WITH_AES_256_CBC_SHA256
    case 0x009c:  // TLS_RSA_WITH_AES_128_GCM_SHA256
    case 0x009d:  // TLS_RSA_WITH_AES_256_GCM_SHA384
        return true;
    default: return false;
    }
}

bool tls12_rsa_master_secret(const tls_stream &client, const tls_stream &server, const tls_rsa_keys &keys,
                             tls_secret *master) {
    std::vector<tls_bytes> client_messages, server_messages;
    if (!cleartext_messages(client, &client_messages) || !cleartext_messages(server, &server_messages)) return false;
    const tls_bytes *hello = first_of_type(client_messages, tls_handshake_type::client_hello);
    const tls_bytes *answer = first_of_type(server_messages, tls_handshake_type::server_hello);
    const tls_bytes *exchange = first_of_type(client_messages, tls_handshake_type::client_key_exchange);
    if (!hello || hello != &client_messages.front() || !answer || !exchange) return false;
    tls_client_hello client_hello;
    tls_server_hello server_hello;
    if (parse_tls_client_hello(body_of(*hello), &client_hello) != tls_parse_error::none ||
        parse_tls_server_hello(body_of(*answer), &server_hello) != tls_parse_error::none)
        return false;
    const tls_cipher_suite *suite = find_cipher_suite(server_hello.cipher_suite);
    if (!suite || suite->tls13 || !rsa_key_exchange_suite(server_hello.cipher_suite)) return false;
    // EncryptedPreMasterSecret: a two-byte length, then the RSA block.
    const byte_view body = body_of(*exchange);
    const size_t length = body.be16(0);
    if (!body.has(2, length)) return false;
    std::array<uint8_t, premaster_bytes> premaster;
    if (!keys.open_premaster(body.from(2).first(length), &premaster)) return false;
    const byte_view secret{premaster.data(), premaster.size()};
    tls_bytes derived;
    bool made;
    if (tls12_uses_extended_master_secret(client_hello, server_hello)) {
        tls_bytes hash;
        made = session_hash(suite->hash, client_messages, server_messages, &hash) &&
               tls12_extended_master_secret(suite->hash, secret, byte_view{hash.data(), hash.size()}, &derived);
    } else {
        made =
            tls12_master_secret(suite->hash, secret, byte_view{client_hello.random.data(), client_hello.random.size()},
                                byte_view{server_hello.random.data(), server_hello.random.size()}, &derived);
    }
    OPENSSL_cleanse(premaster.data(), premaster.size());
    if (!made || derived.size() != tls12_master_secret_bytes) return false;
    std::copy(derived.begin(), derived.end(), master->bytes.begin());
    master->len = uint8_t(derived.size());
    return true;
}
