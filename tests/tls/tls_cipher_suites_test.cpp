// The suites this stage decrypts, with the sizes their record protection
// and key schedule take (RFC 8446 B.4, RFC 5246 A.5, RFC 5288, RFC 5289,
// RFC 7905); a suite not in the table is not guessed.
#include "tls/tls_cipher_suites.h"

#include <gtest/gtest.h>

namespace {

TEST(find_cipher_suite, sizes_of_each_kind) {
    struct {
        uint16_t id;
        bool tls13;
        size_t key, iv, tag, mac, hash;
    } table[] = {
        {0x1301, true, 16, 12, 16, 0, 32}, {0x1302, true, 32, 12, 16, 0, 48},  {0x1303, true, 32, 12, 16, 0, 32},
        {0x1304, true, 16, 12, 16, 0, 32}, {0x1305, true, 16, 12, 8, 0, 32},   {0xc02f, false, 16, 4, 16, 0, 32},
        {0xc030, false, 32, 4, 16, 0, 48}, {0xcca8, false, 32, 12, 16, 0, 32}, {0x009c, false, 16, 4, 16, 0, 32},
        {0xc027, false, 16, 0, 0, 32, 32}, {0xc014, false, 32, 0, 0, 20, 32},  {0xc028, false, 32, 0, 0, 48, 48},
        {0x003d, false, 32, 0, 0, 32, 32},
    };
    for (auto &t : table) {
        const tls_cipher_suite *suite = find_cipher_suite(t.id);
        ASSERT_NE(suite, nullptr) << std::hex << t.id;
        EXPECT_EQ(suite->tls13, t.tls13) << suite->name;
        EXPECT_EQ(key_bytes(suite->bulk), t.key) << suite->name;
        EXPECT_EQ(fixed_iv_bytes(*suite), t.iv) << suite->name;
        EXPECT_EQ(tag_bytes(suite->bulk), t.tag) << suite->name;
        EXPECT_EQ(mac_bytes(suite->mac), t.mac) << suite->name;
        EXPECT_EQ(hash_bytes(suite->hash), t.hash) << suite->name;
    }
}

TEST(find_cipher_suite, unknown_and_unsupported_are_none) {
    // NULL, RC4, 3DES, CCM in TLS 1.2, SM4, GREASE: not decrypted here.
    for (uint16_t id : {0x0000, 0x0005, 0x000a, 0xc09c, 0x00c6, 0x0a0a, 0xffff})
        EXPECT_EQ(find_cipher_suite(id), nullptr) << std::hex << id;
}

}  // namespace
