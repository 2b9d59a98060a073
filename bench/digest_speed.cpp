// MD5 throughput of brisand's digest context (libcrypto's EVP) in the
// update sizes the run makes: a segment (1,448 bytes) and a coalesced or
// read-back block (64 KiB). Pins nothing; run it on an idle machine.
// Build and run by hand from the repository root:
//   g++ -O2 -Isrc bench/digest_speed.cpp src/base/md5.cpp src/base/crypto_ready.cpp -lcrypto -o /tmp/digest_speed
//   /tmp/digest_speed
#include "base/md5.h"

#include <chrono>
#include <cstdio>
#include <vector>

int main() {
    const size_t buffer_bytes = 1448 * 64;
    const int rounds = 8000;  // about 740 MB per update size
    std::vector<uint8_t> buffer(buffer_bytes);
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = uint8_t(i * 7);
    for (size_t update_bytes : {size_t(1448), size_t(65536)}) {
        const auto start = std::chrono::steady_clock::now();
        context_md5_t context;
        MD5Init(&context);
        size_t hashed_bytes = 0;
        for (int round = 0; round < rounds; round++)
            for (size_t at = 0; at + update_bytes <= buffer.size(); at += update_bytes) {
                MD5Update(&context, buffer.data() + at, update_bytes);
                hashed_bytes += update_bytes;
            }
        unsigned char digest[16];
        MD5Final(digest, &context);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("%zu-byte updates: %.0f MB/s\n", update_bytes, hashed_bytes / seconds / 1e6);
    }
    return 0;
}
