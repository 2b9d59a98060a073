// MD5 (RFC 1321) for flow digests and extracted objects, through libcrypto.
#include "base/md5.h"

#include "base/crypto_ready.h"

#include <openssl/evp.h>

#include <cstring>

context_md5_t::context_md5_t() : evp(crypto_ready() ? EVP_MD_CTX_new() : nullptr), failed_(evp == nullptr) {}

context_md5_t::~context_md5_t() { EVP_MD_CTX_free(evp); }

context_md5_t::context_md5_t(const context_md5_t &other) : context_md5_t() { *this = other; }

context_md5_t &context_md5_t::operator=(const context_md5_t &other) {
    if (this == &other) return *this;
    failed_ = other.failed_ || !evp || !other.evp || EVP_MD_CTX_copy_ex(evp, other.evp) != 1;
    return *this;
}

void MD5Init(context_md5_t *ctx) { ctx->failed_ = !ctx->evp || EVP_DigestInit_ex(ctx->evp, EVP_md5(), nullptr) != 1; }

void MD5Update(context_md5_t *ctx, const unsigned char *data, size_t len) {
    if (ctx->failed_ || len == 0) return;
    if (EVP_DigestUpdate(ctx->evp, data, len) != 1) ctx->failed_ = true;
}

void MD5Final(unsigned char digest[16], context_md5_t *ctx) {
    unsigned int digest_bytes = 0;
    if (ctx->failed_ || EVP_DigestFinal_ex(ctx->evp, digest, &digest_bytes) != 1 || digest_bytes != 16) {
        memset(digest, 0, 16);
        ctx->failed_ = true;
        return;
    }
    MD5Init(ctx);
}
