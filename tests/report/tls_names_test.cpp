// The names both reports give a TLS session's numbers.
#include <gtest/gtest.h>

#include "report/tls_names.h"

namespace {

TEST(tls_names, versions_known_and_not) {
    struct {
        uint16_t version;
        const char *text, *protocol, *number;
    } cases[] = {
        {0x0300, "SSL 3.0", "ssl", "3.0"},    {0x0301, "TLS 1.0", "tls", "1.0"},
        {0x0302, "TLS 1.1", "tls", "1.1"},    {0x0303, "TLS 1.2", "tls", "1.2"},
        {0x0304, "TLS 1.3", "tls", "1.3"},    {0x7f1c, "0x7f1c", nullptr, nullptr},
        {0x0000, "0x0000", nullptr, nullptr}, {0xffff, "0xffff", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.text, tls_version_text(c.version));
        std::string protocol, number;
        EXPECT_EQ(c.protocol != nullptr, tls_version_parts(c.version, &protocol, &number)) << c.text;
        if (c.protocol) {
            EXPECT_EQ(c.protocol, protocol);
            EXPECT_EQ(c.number, number);
        }
    }
}

TEST(tls_names, suites_and_keys) {
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", tls_cipher_suite_text(0x1301));
    EXPECT_EQ("0xfefe", tls_cipher_suite_text(0xfefe));
    tls_facts facts;
    EXPECT_STREQ("no_key_log", tls_keys_state(facts));
    facts.key_log_given = true;
    EXPECT_STREQ("missing", tls_keys_state(facts));
    facts.direction.keys_found = true;
    EXPECT_STREQ("found", tls_keys_state(facts));
}

}  // namespace
