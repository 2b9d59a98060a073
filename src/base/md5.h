// MD5 (RFC 1321) for flow digests and extracted objects.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

struct evp_md_ctx_st;

// A running MD5 through libcrypto, whose assembly outruns a portable C
// transform by about a tenth (bench/digest_speed.cpp). A context is a value: copying it
// forks the digest, as taking a flow's digest so far without ending it
// needs. A context libcrypto could not allocate digests nothing and
// finishes as failed(): callers give no digest rather than a wrong one.
class context_md5_t {
public:
    context_md5_t();
    ~context_md5_t();
    context_md5_t(const context_md5_t &other);
    context_md5_t &operator=(const context_md5_t &other);

    bool failed() const { return failed_; }

    evp_md_ctx_st *evp = nullptr;  // owned
    bool failed_ = false;          // allocation or a libcrypto call failed: the digest stands for nothing
};

void MD5Init(context_md5_t *ctx);
void MD5Update(context_md5_t *ctx, const unsigned char *data, size_t len);
// Writes the digest and restarts the context; a failed context writes
// zeros.
void MD5Final(unsigned char digest[16], context_md5_t *ctx);

class md5_t {
public:
    static constexpr size_t SIZE = 16;
    uint8_t digest[SIZE] = {};  // the four state words, each low byte first

    // Writes bin as lower-case hex into hexbuf while more than 2 bytes of
    // room remain, NUL-terminated; returns hexbuf.
    static const char *makehex(char *hexbuf, size_t bufsize, const uint8_t *bin, size_t binsize) {
        size_t room = bufsize;
        char *out = hexbuf;
        for (size_t i = 0; i < binsize && room > 2; i++) {
            snprintf(out, room, "%02x", bin[i]);
            out += 2;
            room -= 2;
        }
        return hexbuf;
    }
    const char *hexdigest(char *hexbuf, size_t bufsize) const { return makehex(hexbuf, bufsize, digest, SIZE); }
    std::string hexdigest() const {
        char hexbuf[SIZE * 2 + 1];
        return hexdigest(hexbuf, sizeof(hexbuf));
    }
    bool operator<(const md5_t &other) const { return memcmp(digest, other.digest, SIZE) < 0; }
    bool operator==(const md5_t &other) const { return memcmp(digest, other.digest, SIZE) == 0; }
};

class md5_generator {
public:
    bool finalized = false;  // fed no more once final() has run
    context_md5_t ctx;

    md5_generator() : ctx() { MD5Init(&ctx); }
    void update(const uint8_t *data, size_t len) {
        assert(!finalized);
        MD5Update(&ctx, data, len);
    }
    md5_t final() {
        assert(!finalized);
        md5_t result;
        MD5Final(result.digest, &ctx);
        finalized = true;
        return result;
    }
    static md5_t hash_buf(const uint8_t *data, size_t len) {
        md5_generator generator;
        generator.update(data, len);
        return generator.final();
    }
};
