// SipHash-2-4 and the run's random key.
#include "base/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/diagnostics.h"

namespace {

const int compression_rounds = 2;
const int finalization_rounds = 4;

uint64_t rotate_left(uint64_t v, int bits) { return v << bits | v >> (64 - bits); }

uint64_t load_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate_left(v1, 13);
        v1 ^= v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate_left(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate_left(v1, 17);
        v1 ^= v2;
        v2 = rotate_left(v2, 32);
    }
    void absorb(uint64_t word) {
        v3 ^= word;
        for (int i = 0; i < compression_rounds; i++) round();
        v0 ^= word;
    }
};

// Fills buf from the kernel; false when no source answers (a seccomp jail,
// a chroot without /dev).
bool read_random(void *buf, size_t length) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    if (done == length) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (done < length) {
        ssize_t n = read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return done == length;
}

}  // namespace

uint64_t siphash24(const siphash_key &key, const uint8_t *data, size_t length) {
    sip_state s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                   key.k1 ^ 0x7465646279746573ull};
    size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data + i));
    // The last word: the remaining bytes, and the length's low byte on top.
    uint64_t last = uint64_t(length & 0xff) << 56;
    for (size_t i = whole; i < length; i++) last |= uint64_t(data[i]) << (8 * (i - whole));
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

siphash_key random_siphash_key() {
    uint8_t bytes[16];
    siphash_key key;
    if (read_random(bytes, sizeof bytes)) {
        key.k0 = load_le64(bytes);
        key.k1 = load_le64(bytes + 8);
        return key;
    }
    // Still different per run and per process, but guessable: said once.
    debug_real("warning: no random source; the flow table's hash key is guessable");
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    key.k0 = uint64_t(now.tv_sec) * 1000000007ull ^ uint64_t(now.tv_nsec);
    key.k1 = uint64_t(getpid()) << 32 ^ uint64_t(reinterpret_cast<uintptr_t>(&key));
    return key;
}

const siphash_key &flow_table_key() {
    static const siphash_key key = random_siphash_key();
    return key;
}
