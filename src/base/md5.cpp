// MD5 message digest, RFC 1321.
//
// The context keeps the bit count as two 32-bit words and the unfinished
// block in `in`; full blocks are always compressed from `in`, so the
// caller's buffer needs no alignment.
#include "base/md5.h"

#include <cstring>

namespace {

// RFC 1321, 3.4: the four auxiliary functions, F and G in the cheaper
// forms that give the same bits.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return md5_f(z, x, y); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

inline uint32_t rotate_left(uint32_t w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// RFC 1321, 3.4: the floor(2^32 * abs(sin(i))) constants for i = 1..64.
const uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts of each round, repeating every four steps.
const unsigned round_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One round of sixteen steps a = b + ((a + F(b,c,d) + X[k] + T[i]) <<< s).
// Round r takes message word (first + stride * j) mod 16 at its step j;
// after each step the names a, b, c, d move one place, as the RFC's
// listing of [ABCD], [DABC], [CDAB], [BCDA] does.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void md5_round(uint32_t state[4], const uint32_t in[16], unsigned round, unsigned first, unsigned stride) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Unrolled, the word indexes, constants and shifts become immediates.
#pragma GCC unroll 16
    for (unsigned j = 0; j < 16; j++) {
        uint32_t sum = a + F(b, c, d) + in[(first + stride * j) % 16] + sine_table[16 * round + j];
        uint32_t next_b = b + rotate_left(sum, round_shifts[round][j % 4]);
        a = d;
        d = c;
        c = b;
        b = next_b;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

// The block's words are little-endian whatever the processor (RFC 1321,
// 2); on x86 the compiler turns these byte reads into plain loads.
void transform_in(context_md5_t *ctx) {
    uint32_t words[16];
    for (int i = 0; i < 16; i++) words[i] = get_le32(ctx->in + 4 * i);
    MD5Transform(ctx->buf, words);
}

}  // namespace

void MD5Init(context_md5_t *ctx) {
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
}

void MD5Update(context_md5_t *ctx, const unsigned char *data, size_t len) {
    if (len == 0) return;  // also keeps memcpy away from a null data pointer
    uint32_t old_low = ctx->bits[0];
    ctx->bits[0] = old_low + (uint32_t(len) << 3);
    if (ctx->bits[0] < old_low) ctx->bits[1]++;
    ctx->bits[1] += uint32_t(uint64_t(len) >> 29);

    size_t waiting = (old_low >> 3) & 0x3f;
    if (waiting) {
        size_t room = 64 - waiting;
        if (len < room) {
            memcpy(ctx->in + waiting, data, len);
            return;
        }
        memcpy(ctx->in + waiting, data, room);
        transform_in(ctx);
        data += room;
        len -= room;
    }
    while (len >= 64) {
        memcpy(ctx->in, data, 64);
        transform_in(ctx);
        data += 64;
        len -= 64;
    }
    memcpy(ctx->in, data, len);
}

void MD5Final(unsigned char digest[16], context_md5_t *ctx) {
    size_t count = (ctx->bits[0] >> 3) & 0x3f;
    ctx->in[count] = 0x80;
    size_t following = 63 - count;
    // RFC 1321, 3.1-3.2: the 64-bit length must end a block; when it does
    // not fit behind the 0x80, the padding takes one more block.
    if (following < 8) {
        memset(ctx->in + count + 1, 0, following);
        transform_in(ctx);
        memset(ctx->in, 0, 56);
    } else {
        memset(ctx->in + count + 1, 0, following - 8);
    }
    put_le32(ctx->in + 56, ctx->bits[0]);
    put_le32(ctx->in + 60, ctx->bits[1]);
    transform_in(ctx);
    for (int i = 0; i < 4; i++) put_le32(digest + 4 * i, ctx->buf[i]);
    // The context held message bytes; leave nothing of them behind.
    memset(ctx, 0, sizeof(*ctx));
}

void MD5Transform(uint32_t buf[4], const uint32_t in[16]) {
    uint32_t state[4] = {buf[0], buf[1], buf[2], buf[3]};
    md5_round<md5_f>(state, in, 0, 0, 1);
    md5_round<md5_g>(state, in, 1, 1, 5);
    md5_round<md5_h>(state, in, 2, 5, 3);
    md5_round<md5_i>(state, in, 3, 0, 7);
    for (int i = 0; i < 4; i++) buf[i] += state[i];
}
