// A hash table of values by a key that is its bytes: the entries lie in a
// dense array in the order they were added, reached through an index open
// addressed on a SipHash of the key. An entry costs no allocation of its
// own, and hundreds of thousands take less memory than a tree of them. The
// key of the hash is secret (by default this run's), so input cannot
// choose keys that collide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/keyed_hash.h"

template <typename key_type, typename value_type>
class flat_hash_table {
    static_assert(std::has_unique_object_representations_v<key_type>, "keys are hashed and compared as bytes");

public:
    struct entry {
        key_type key;
        value_type value;
    };

    explicit flat_hash_table(const siphash_key &hash_key_ = flow_table_key()) : hash_key(hash_key_) {}

    uint64_t hash(const key_type &key) const {
        return siphash24(hash_key, static_cast<const uint8_t *>(static_cast<const void *>(&key)), sizeof key);
    }
    // Asks the memory for the index's place of a key whose hash is made
    // ahead of its lookup, while other work is done.
    void prefetch(uint64_t key_hash) const {
        if (!index.empty()) __builtin_prefetch(&index[key_hash & (index.size() - 1)]);
    }
    // The key's value, a value-initialised one added at the end when the
    // key is new; valid until the next entry is added.
    value_type &find_or_add(const key_type &key) { return find_or_add(key, hash(key)); }
    // The same with the key's hash made before (hash(key)).
    value_type &find_or_add(const key_type &key, uint64_t key_hash);
    // The key's value, or null.
    const value_type *find(const key_type &key) const;
    size_t size() const { return dense.size(); }
    // Every entry in the order it was added, whatever the hash key.
    const std::vector<entry> &entries() const { return dense; }
    template <typename visit>
    void each(visit &&v) const {
        for (const entry &e : dense) v(e.key, e.value);
    }

private:
    // The slot of key in index: its entry's, or the empty one that ends
    // its run.
    size_t slot_of(const key_type &key, uint64_t key_hash) const;
    void grow();
    siphash_key hash_key;
    std::vector<entry> dense;
    // 1 + an entry's number in dense, 0 for none; at most half full. Its
    // 32 bits hold 4 billion entries, past the memory they would take.
    std::vector<uint32_t> index;
};

template <typename key_type, typename value_type>
size_t flat_hash_table<key_type, value_type>::slot_of(const key_type &key, uint64_t key_hash) const {
    const size_t mask = index.size() - 1;
    size_t slot = key_hash & mask;
    while (index[slot] && memcmp(&dense[index[slot] - 1].key, &key, sizeof key) != 0) slot = (slot + 1) & mask;
    return slot;
}

template <typename key_type, typename value_type>
value_type &flat_hash_table<key_type, value_type>::find_or_add(const key_type &key, uint64_t key_hash) {
    if ((dense.size() + 1) * 2 > index.size()) grow();
    const size_t slot = slot_of(key, key_hash);
    if (!index[slot]) {
        dense.push_back(entry{key, value_type{}});
        index[slot] = uint32_t(dense.size());
    }
    return dense[index[slot] - 1].value;
}

template <typename key_type, typename value_type>
const value_type *flat_hash_table<key_type, value_type>::find(const key_type &key) const {
    if (index.empty()) return nullptr;
    const size_t slot = slot_of(key, hash(key));
    return index[slot] ? &dense[index[slot] - 1].value : nullptr;
}

template <typename key_type, typename value_type>
void flat_hash_table<key_type, value_type>::grow() {
    index.assign(std::max<size_t>(16, index.size() * 2), 0);
    const size_t mask = index.size() - 1;
    for (size_t number = 0; number < dense.size(); number++) {
        size_t slot = hash(dense[number].key) & mask;
        while (index[slot]) slot = (slot + 1) & mask;
        index[slot] = uint32_t(number + 1);
    }
}
