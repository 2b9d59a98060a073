// JA3 and JA3S of every hello of the captures against tshark 4.0's values.
#include <gtest/gtest.h>

#include "tls/ja3.h"
#include "tls_samples.h"

namespace {

TEST(ja3, every_hello_of_the_captures_as_tshark_computes_it) {
    for (const tls_sample &sample : tls_samples()) {
        SCOPED_TRACE(sample.file);
        ja3_fingerprint fingerprint;
        if (sample.from_client()) {
            tls_client_hello hello;
            ASSERT_EQ(tls_parse_error::none, parse_tls_client_hello(sample.body(), &hello));
            fingerprint = ja3_of(hello);
            EXPECT_EQ(sample.field("tls.handshake.ja3_full"), fingerprint.full);
            EXPECT_EQ(sample.field("tls.handshake.ja3"), fingerprint.md5);
        } else {
            tls_server_hello hello;
            ASSERT_EQ(tls_parse_error::none, parse_tls_server_hello(sample.body(), &hello));
            fingerprint = ja3s_of(hello);
            EXPECT_EQ(sample.field("tls.handshake.ja3s_full"), fingerprint.full);
            EXPECT_EQ(sample.field("tls.handshake.ja3s"), fingerprint.md5);
        }
    }
}

// GREASE is left out of every list, also of the server's extensions;
// lists that are empty or absent leave their fields empty.
TEST(ja3, grease_and_empty_lists) {
    tls_client_hello greased;
    ASSERT_EQ(tls_parse_error::none,
              parse_tls_client_hello(tls_sample_named("crafted-s0-client-0.hs").body(), &greased));
    EXPECT_EQ(0x0a0a, greased.cipher_suites.front());
    EXPECT_EQ(0x1a1a, greased.extensions.front().type);
    EXPECT_EQ(std::string::npos, ja3_of(greased).full.find("2570"));
    for (const char *file : {"crafted-s1-client-0.hs", "crafted-s2-client-0.hs"}) {
        tls_client_hello bare;
        ASSERT_EQ(tls_parse_error::none, parse_tls_client_hello(tls_sample_named(file).body(), &bare));
        EXPECT_EQ("771,4865-255,,,", ja3_of(bare).full) << file;
    }
    tls_server_hello server;
    ASSERT_EQ(tls_parse_error::none,
              parse_tls_server_hello(tls_sample_named("crafted-s0-server-0.hs").body(), &server));
    EXPECT_EQ("771,4865,43-51", ja3s_of(server).full);
}

}  // namespace
