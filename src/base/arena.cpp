#include "base/arena.h"

#include <algorithm>

#include "base/prefault.h"

// A block is faulted in whole when it is made: its room is filled from
// its start on, and soon.
char *byte_arena::room(size_t bytes) {
    if (bytes > left) {
        const size_t size = std::max(bytes, block_bytes);
        blocks.emplace_back(new char[size]);
        next = blocks.back().get();
        prefault(next, size);
        left = size;
    }
    char *at = next;
    next += bytes;
    left -= bytes;
    handed_out += bytes;
    return at;
}
