// An array of values reached by their number, whose room is made a block
// at a time as a value in the block is first reached: 65,536 ports cost
// the blocks their traffic reaches, not the whole range, and a value is
// one index away rather than a hash lookup.
#pragma once

#include <cstddef>
#include <memory>

template <typename value_type, size_t item_count, size_t block_items = 256>
class paged_array {
    static_assert(item_count % block_items == 0, "the array is whole blocks");

public:
    // The value at number (value-initialised when its block is made); a
    // number past the end is taken modulo item_count, never outside.
    value_type &at(size_t number) {
        number %= item_count;
        std::unique_ptr<value_type[]> &block = blocks[number / block_items];
        if (!block) block.reset(new value_type[block_items]());
        return block[number % block_items];
    }
    // The value at number, or null while its block is not made.
    const value_type *find(size_t number) const {
        number %= item_count;
        const std::unique_ptr<value_type[]> &block = blocks[number / block_items];
        return block ? &block[number % block_items] : nullptr;
    }
    // Each value of the blocks made (reached or not), by number, lowest
    // first.
    template <typename visit>
    void each(visit &&v) const {
        for (size_t block = 0; block < block_count; block++)
            for (size_t i = 0; blocks[block] && i < block_items; i++) v(block * block_items + i, blocks[block][i]);
    }

private:
    static constexpr size_t block_count = item_count / block_items;
    std::unique_ptr<value_type[]> blocks[block_count];
};
