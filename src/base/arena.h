// Bytes copied into blocks that never move: many small texts kept for the
// life of a table take a few dozen allocations, not one or more each, and
// each stays where it was put while others are added.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class byte_arena {
public:
    static constexpr size_t default_block_bytes = 256 << 10;
    // Room is taken from the system in blocks of block_bytes (a request
    // larger than that takes a block of its own size).
    explicit byte_arena(size_t block_bytes_ = default_block_bytes) : block_bytes(block_bytes_) {}
    // Room for bytes more, unaligned, valid while the arena lives (a moved
    // arena keeps it valid); null only for no bytes asked of an arena with
    // no block yet.
    char *room(size_t bytes);
    // The bytes handed out so far.
    size_t bytes() const { return handed_out; }

private:
    size_t block_bytes;
    std::vector<std::unique_ptr<char[]>> blocks;
    char *next = nullptr;  // in the last block
    size_t left = 0;       // of the last block, after next
    size_t handed_out = 0;
};
