// The key schedules against published vectors: RFC 5869's HKDF test
// cases and the traffic keys of RFC 8448's simple 1-RTT handshake.
#include "tls/tls_key_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

tls_bytes from_hex(const std::string &hex) {
    tls_bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

byte_view view(const tls_bytes &b) { return byte_view{b.data(), b.size()}; }

TEST(hkdf, rfc5869_test_case_1) {
    const tls_bytes ikm(22, 0x0b);
    const tls_bytes salt = from_hex("000102030405060708090a0b0c");
    const tls_bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    tls_bytes prk, okm;
    ASSERT_TRUE(hkdf_extract(tls_hash::sha256, view(salt), view(ikm), &prk));
    EXPECT_EQ(prk, from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    ASSERT_TRUE(hkdf_expand(tls_hash::sha256, view(prk), view(info), 42, &okm));
    EXPECT_EQ(okm, from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// RFC 8448 section 3: the write key and IV of each traffic secret of
// TLS_AES_128_GCM_SHA256.
struct traffic_case {
    const char *what;
    const char *secret;
    const char *key;
    const char *iv;
};

const traffic_case rfc8448_traffic[] = {
    {"server handshake", "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
     "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
    {"client handshake", "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
     "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
    {"server application", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
     "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
};

TEST(tls13_record_keys, rfc8448_simple_handshake) {
    const tls_cipher_suite *suite = find_cipher_suite(0x1301);
    ASSERT_NE(suite, nullptr);
    for (const traffic_case &c : rfc8448_traffic) {
        SCOPED_TRACE(c.what);
        record_keys keys;
        tls_bytes secret = from_hex(c.secret);
        ASSERT_TRUE(tls13_record_keys(*suite, view(secret), &keys));
        EXPECT_EQ(keys.key, from_hex(c.key));
        EXPECT_EQ(keys.iv, from_hex(c.iv));
    }
}

TEST(tls13_record_keys, sizes_follow_the_suite) {
    const tls_bytes secret48(48, 7), secret32(32, 7);
    struct {
        uint16_t suite;
        size_t key;
    } cases[] = {{0x1301, 16}, {0x1302, 32}, {0x1303, 32}, {0x1304, 16}, {0x1305, 16}};
    for (auto c : cases) {
        const tls_cipher_suite *suite = find_cipher_suite(c.suite);
        ASSERT_NE(suite, nullptr);
        record_keys keys;
        ASSERT_TRUE(tls13_record_keys(*suite, view(suite->hash == tls_hash::sha384 ? secret48 : secret32), &keys));
        EXPECT_EQ(keys.key.size(), c.key) << suite->name;
        EXPECT_EQ(keys.iv.size(), 12u) << suite->name;
    }
}

// A KeyUpdate's secret is HKDF-Expand-Label(secret, "traffic upd", "", Hash.length):
// each update differs from the last, and the same secret always gives the same.
TEST(tls13_next_traffic_secret, chains) {
    tls_bytes first = from_hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
    tls_bytes second, third, again;
    ASSERT_TRUE(tls13_next_traffic_secret(tls_hash::sha256, view(first), &second));
    ASSERT_TRUE(tls13_next_traffic_secret(tls_hash::sha256, view(second), &third));
    ASSERT_TRUE(tls13_next_traffic_secret(tls_hash::sha256, view(first), &again));
    EXPECT_EQ(second.size(), 32u);
    EXPECT_NE(second, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(again, second);
    tls_bytes expected;
    ASSERT_TRUE(hkdf_expand_label(tls_hash::sha256, view(first), "traffic upd", byte_view{nullptr, 0}, 32, &expected));
    EXPECT_EQ(second, expected);
}

// The key block's parts come in the order RFC 5246 section 6.3 gives;
// the AEAD suites take no MAC key and a 4-byte salt (GCM) or 12-byte IV
// (ChaCha20), the CBC suites a MAC key of their hash's size.
TEST(tls12_record_keys, key_block_layout) {
    const tls_bytes master(48, 0x42), client_random(32, 1), server_random(32, 2);
    struct {
        uint16_t suite;
        size_t mac, key, iv;
    } cases[] = {{0xc02f, 0, 16, 4},  {0xc030, 0, 32, 4},  {0xcca8, 0, 32, 12},
                 {0xc027, 32, 16, 0}, {0xc014, 20, 32, 0}, {0xc028, 48, 32, 0}};
    for (auto c : cases) {
        const tls_cipher_suite *suite = find_cipher_suite(c.suite);
        ASSERT_NE(suite, nullptr);
        tls12_keys keys;
        ASSERT_TRUE(tls12_record_keys(*suite, view(master), view(client_random), view(server_random), &keys));
        EXPECT_EQ(keys.client.mac_key.size(), c.mac) << suite->name;
        EXPECT_EQ(keys.client.key.size(), c.key) << suite->name;
        EXPECT_EQ(keys.server.iv.size(), c.iv) << suite->name;
        EXPECT_NE(keys.client.key, keys.server.key) << suite->name;
    }
}

}  // namespace
