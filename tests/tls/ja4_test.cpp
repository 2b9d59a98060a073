// JA4 of a ClientHello: the worked example of the fingerprint's own
// description (a browser hello of 15 ciphers and 16 extensions), and the
// rules of each part that the example does not reach.
#include "tls/ja4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

tls_client_hello browser_hello() {
    tls_client_hello hello;
    hello.legacy_version = 0x0303;
    // GREASE in every list: left out of the counts and the digests.
    hello.cipher_suites = {0x0a0a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                           0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    const uint16_t types[] = {0x1a1a, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                              0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x4469, 0x0015};
    for (uint16_t type : types) hello.extensions.push_back(tls_extension{type, {}});
    hello.server_name = "example.com";
    hello.alpn = {"h2", "http/1.1"};
    hello.supported_versions = {0x3a3a, 0x0304, 0x0303};
    hello.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    return hello;
}

TEST(ja4, the_worked_example) {
    tls_client_hello hello = browser_hello();
    EXPECT_EQ(ja4_of(hello, ja4_transport::tcp), "t13d1516h2_8daaf6152771_e5627efa2ab1");
    EXPECT_EQ(ja4_of(hello, ja4_transport::quic), "q13d1516h2_8daaf6152771_e5627efa2ab1");
    hello.signature_algorithms.clear();
    EXPECT_EQ(ja4_of(hello, ja4_transport::tcp), "t13d1516h2_8daaf6152771_6d807ffa2a79");
}

TEST(ja4, the_first_part_from_version_sni_counts_and_alpn) {
    struct change {
        const char *what;
        void (*apply)(tls_client_hello &);
        const char *first_part;
    };
    const change cases[] = {
        {"as sent", [](tls_client_hello &) {}, "t13d1516h2"},
        {"no supported_versions: the hello's", [](tls_client_hello &h) { h.supported_versions.clear(); }, "t12d1516h2"},
        {"an unknown version", [](tls_client_hello &h) { h.supported_versions = {0x7f17}; }, "t00d1516h2"},
        {"TLS 1.0", [](tls_client_hello &h) { h.supported_versions = {0x0301}; }, "t10d1516h2"},
        {"no SNI", [](tls_client_hello &h) { h.extensions.erase(h.extensions.begin() + 1); }, "t13i1515h2"},
        {"http/1.1 first", [](tls_client_hello &h) { h.alpn = {"http/1.1"}; }, "t13d1516h1"},
        {"a one-letter value", [](tls_client_hello &h) { h.alpn = {"x"}; }, "t13d1516xx"},
        {"no ALPN values", [](tls_client_hello &h) { h.alpn.clear(); }, "t13d151600"},
        {"an empty value", [](tls_client_hello &h) { h.alpn = {""}; }, "t13d151600"},
        {"a non-alphanumeric byte", [](tls_client_hello &h) { h.alpn = {"\xab"}; }, "t13d1516ab"},
        {"hex of first and last", [](tls_client_hello &h) { h.alpn = {"0\xab"}; }, "t13d15163b"},
        {"counts capped at 99",
         [](tls_client_hello &h) {
             for (uint16_t c = 0x2000; c < 0x2000 + 120; c++) h.cipher_suites.push_back(c);
         },
         "t13d9916h2"},
    };
    for (const change &c : cases) {
        SCOPED_TRACE(c.what);
        tls_client_hello hello = browser_hello();
        c.apply(hello);
        EXPECT_EQ(ja4_of(hello, ja4_transport::tcp).substr(0, 10), c.first_part);
    }
}

TEST(ja4, empty_lists_give_zeros) {
    tls_client_hello hello;
    hello.legacy_version = 0x0301;
    EXPECT_EQ(ja4_of(hello, ja4_transport::tcp), "t10i000000_000000000000_000000000000");
    // SNI and ALPN alone are no extensions to hash.
    hello.extensions = {tls_extension{0x0000, {}}, tls_extension{0x0010, {}}};
    EXPECT_EQ(ja4_of(hello, ja4_transport::tcp), "t10d000200_000000000000_000000000000");
}

}  // namespace
