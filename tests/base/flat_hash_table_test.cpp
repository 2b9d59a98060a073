// The flat hash table against a std::map of the same keys: values found
// again across growth, entries in the order added whatever the hash key,
// and the hash made ahead giving the same entry as the one made at once.
#include "base/flat_hash_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

struct address {
    uint16_t family;
    uint8_t bytes[16];
    bool operator<(const address &other) const {
        if (family != other.family) return family < other.family;
        return memcmp(bytes, other.bytes, sizeof bytes) < 0;
    }
};

address address_of(uint64_t number) {
    address a{};
    a.family = uint16_t(number % 2 ? 10 : 2);
    memcpy(a.bytes, &number, sizeof number);
    return a;
}

siphash_key fixed_key(uint64_t k0) {
    siphash_key key;
    key.k0 = k0;
    key.k1 = ~k0;
    return key;
}

TEST(flat_hash_table, counts_as_a_map_does_across_growth) {
    flat_hash_table<address, uint64_t> table;
    std::map<address, uint64_t> expected;
    std::mt19937_64 random(7);
    std::vector<address> added_order;
    // 200,000 counts on 50,000 keys: the index grows a dozen times.
    for (int i = 0; i < 200000; i++) {
        const address key = address_of(random() % 50000);
        if (!expected.count(key)) added_order.push_back(key);
        const uint64_t amount = random() % 1000;
        expected[key] += amount;
        table.find_or_add(key) += amount;
    }
    ASSERT_EQ(expected.size(), table.size());
    for (const auto &[key, value] : expected) {
        const uint64_t *found = table.find(key);
        ASSERT_NE(nullptr, found);
        ASSERT_EQ(value, *found);
    }
    ASSERT_EQ(added_order.size(), table.entries().size());
    for (size_t i = 0; i < added_order.size(); i++)
        ASSERT_EQ(0, memcmp(&added_order[i], &table.entries()[i].key, sizeof(address))) << i;
}

TEST(flat_hash_table, keys_not_added_are_not_found) {
    flat_hash_table<uint64_t, int> table(fixed_key(1));
    EXPECT_EQ(nullptr, table.find(5));  // no index yet
    table.prefetch(table.hash(5));      // nor a place to ask for
    for (uint64_t key = 0; key < 1000; key += 2) table.find_or_add(key) = int(key);
    for (uint64_t key = 0; key < 1000; key++) {
        const int *found = table.find(key);
        if (key % 2) {
            EXPECT_EQ(nullptr, found) << key;
        } else {
            ASSERT_NE(nullptr, found) << key;
            EXPECT_EQ(int(key), *found);
        }
    }
    EXPECT_EQ(0, table.find_or_add(1));  // a new key's value starts value-initialised
}

TEST(flat_hash_table, the_same_entries_in_the_same_order_under_any_hash_key) {
    flat_hash_table<uint32_t, uint32_t> a(fixed_key(1)), b(fixed_key(2));
    for (uint32_t i = 0; i < 5000; i++) {
        const uint32_t key = (i * 2654435761u) % 3000;
        a.find_or_add(key, a.hash(key))++;  // the hash made ahead, as a caller that prefetches does
        b.prefetch(b.hash(key));
        b.find_or_add(key)++;
    }
    EXPECT_NE(a.hash(17), b.hash(17));
    std::vector<std::pair<uint32_t, uint32_t>> seen_a, seen_b;
    a.each([&](uint32_t key, uint32_t value) { seen_a.emplace_back(key, value); });
    b.each([&](uint32_t key, uint32_t value) { seen_b.emplace_back(key, value); });
    EXPECT_EQ(seen_a, seen_b);
    EXPECT_EQ(3000u, seen_a.size());
}

}  // namespace
