// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// 2012): a keyed hash whose collisions cannot be chosen without the key.
// The flow table buckets on it, with a key drawn afresh for every run, so a
// capture crafted to collide in one table cannot do so in another run's.
#pragma once

#include <cstddef>
#include <cstdint>

// The 128-bit key as two 64-bit words, each read little-endian from the
// key's 16 bytes (k0 from bytes 0..7).
struct siphash_key {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

uint64_t siphash24(const siphash_key &key, const uint8_t *data, size_t length);

// A key from the kernel's random source (getrandom, else /dev/urandom).
siphash_key random_siphash_key();

// This run's key for the flow table, drawn on first use.
const siphash_key &flow_table_key();
