#include "flow/community_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

const size_t sha1_bytes = 20;

struct endpoint {
    const uint8_t *address;
    uint16_t port;
};

// The lower endpoint comes first: by address bytes, then by port.
bool comes_first(const endpoint &a, const endpoint &b, size_t address_bytes) {
    int order = memcmp(a.address, b.address, address_bytes);
    return order < 0 || (order == 0 && a.port < b.port);
}

void append_be16(std::string &out, uint16_t value) {
    out += char(value >> 8);
    out += char(value & 0xff);
}

// Without this, libcrypto reads its configuration file at the first
// digest: a descriptor opened in the middle of the run, when the ring may
// hold every one the budget allows. SHA-1 needs nothing the file could
// give.
bool crypto_ready() {
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return ready;
}

}  // namespace

std::string community_id(const flow_addr &key, uint16_t seed, uint8_t protocol) {
    const size_t address_bytes = key.family == family_ipv6 ? 16 : 4;
    endpoint one{key.src.addr, key.sport}, two{key.dst.addr, key.dport};
    if (!comes_first(one, two, address_bytes)) std::swap(one, two);
    std::string hashed;
    append_be16(hashed, seed);
    hashed.append(reinterpret_cast<const char *>(one.address), address_bytes);
    hashed.append(reinterpret_cast<const char *>(two.address), address_bytes);
    hashed += char(protocol);
    hashed += char(0);
    append_be16(hashed, one.port);
    append_be16(hashed, two.port);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!crypto_ready() || !EVP_Digest(hashed.data(), hashed.size(), digest, &digest_length, EVP_sha1(), nullptr) ||
        digest_length != sha1_bytes)
        return "";
    // 4 characters for every 3 bytes, and the terminating NUL.
    unsigned char text[4 * ((sha1_bytes + 2) / 3) + 1];
    EVP_EncodeBlock(text, digest, int(sha1_bytes));
    return std::string("1:") + reinterpret_cast<const char *>(text);
}
