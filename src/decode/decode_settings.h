// The decode stage's part of the command line.
#pragma once

#include <cstddef>

constexpr size_t default_fragment_memory_cap_bytes = size_t(32) << 20;

struct decode_settings {
    // -M: memory held for incomplete fragmented datagrams
    size_t fragment_memory_cap_bytes = default_fragment_memory_cap_bytes;
};
