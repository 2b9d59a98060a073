// SipHash-2-4 against the reference vectors (key 00 01 .. 0f, message
// 00 01 .. of each length), and the run's key.
#include "base/keyed_hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

siphash_key reference_key() {
    siphash_key key;
    key.k0 = 0x0706050403020100ull;
    key.k1 = 0x0f0e0d0c0b0a0908ull;
    return key;
}

TEST(siphash24, reference_vectors) {
    const struct {
        size_t length;
        uint64_t hash;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},
        {7, 0xab0200f58b01d137ull},  {8, 0x93f5f5799a932462ull},   // one whole word, then the length word alone
        {9, 0x9e0082df0ba9e4b0ull},  {15, 0xa129ca6149be45e5ull},  // the worked example of the paper's appendix
        {16, 0x3f2acc7f57c29bdbull}, {63, 0x958a324ceb064572ull},
    };
    std::vector<uint8_t> message(64);
    for (size_t i = 0; i < message.size(); i++) message[i] = uint8_t(i);
    for (const auto &c : cases)
        EXPECT_EQ(siphash24(reference_key(), message.data(), c.length), c.hash) << "length " << c.length;
}

TEST(siphash24, the_key_changes_every_value) {
    const uint8_t message[] = {1, 2, 3, 4, 5};
    siphash_key other = reference_key();
    other.k1 ^= 1;
    EXPECT_NE(siphash24(reference_key(), message, sizeof message), siphash24(other, message, sizeof message));
}

TEST(siphash24, each_run_draws_its_own_key) {
    const siphash_key a = random_siphash_key(), b = random_siphash_key();
    EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
    const siphash_key &run = flow_table_key();
    EXPECT_EQ(&run, &flow_table_key());  // one key for the whole run
    EXPECT_TRUE(run.k0 != 0 || run.k1 != 0);
}

}  // namespace
