// Prints flow keys (IPv4, one direction each) that all fall into one bucket
// of a table bucketing on flow_addr::hash(), as an attacker who knows the
// hash would choose them: hash() modulo the bucket count the table has once
// it holds them all is one value. Usage: colliding_keys COUNT
// Output: one line per key, "src dst sport dport".
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "flow/tcpdemux.h"

int main(int argc, char **argv) {
    size_t count = argc > 1 ? size_t(atol(argv[1])) : 20000;
    // The same growth policy as the flow table's, after as many entries.
    std::unordered_map<uint64_t, int> sized;
    for (size_t i = 0; i < count; i++) sized[i] = 0;
    const uint64_t buckets = sized.bucket_count();

    const ipaddr dst(uint32_t(0x010010ac));  // 172.16.0.1 as stored
    const uint16_t dport = 80;
    uint64_t target = 0;
    size_t found = 0;
    for (uint64_t i = 0; found < count && i < (uint64_t(1) << 40); i++) {
        uint8_t src_bytes[4] = {10, uint8_t(i >> 32), uint8_t(i >> 24), uint8_t(i >> 16)};
        const flow_addr key(ipaddr::from_ipv4_bytes(src_bytes), dst, uint16_t(i), dport, family_ipv4);
        uint64_t bucket = key.hash() % buckets;
        if (found == 0) target = bucket;
        if (bucket != target) continue;
        printf("10.%u.%u.%u 172.16.0.1 %u %u\n", src_bytes[1], src_bytes[2], src_bytes[3], unsigned(uint16_t(i)),
               dport);
        found++;
    }
    fprintf(stderr, "%zu keys in bucket %llu of %llu\n", found, (unsigned long long)target,
            (unsigned long long)buckets);
    return found == count ? 0 : 1;
}
