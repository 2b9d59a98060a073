// Opening protected records: records sealed here with libcrypto's
// encrypting side open to their plaintext under every suite; a record cut
// at any length, or with any byte flipped, never yields plaintext.
#include "tls/tls_record_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "tls/tls_test_records.h"

namespace {

using sealing::seal;

struct protection_case {
    uint16_t suite;
    bool tls13;
    bool etm;
};

const protection_case cases[] = {
    {0x1301, true, false},  {0x1302, true, false},  {0x1303, true, false},  {0x1304, true, false},
    {0x1305, true, false},  {0xc02f, false, false}, {0xc030, false, false}, {0xcca8, false, false},
    {0xc027, false, false}, {0xc027, false, true},  {0xc014, false, false}, {0xc014, false, true},
    {0xc028, false, true},
};

record_keys keys_for(const tls_cipher_suite &suite) {
    record_keys keys;
    keys.key.assign(key_bytes(suite.bulk), 0x5a);
    keys.iv.assign(fixed_iv_bytes(suite), 0xa5);
    keys.mac_key.assign(mac_bytes(suite.mac), 0x3c);
    return keys;
}

std::string label(const protection_case &c) {
    return std::string(find_cipher_suite(c.suite)->name) + (c.etm ? " etm" : "");
}

TEST(record_protection, opens_what_was_sealed) {
    const tls_bytes plain = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', 0x17};
    for (const protection_case &c : cases) {
        const tls_cipher_suite &suite = *find_cipher_suite(c.suite);
        record_keys keys = keys_for(suite);
        record_protection protection;
        ASSERT_TRUE(protection.start(suite, c.tls13, keys, c.etm)) << label(c);
        for (uint64_t seq : {0ull, 1ull, 1000000ull}) {
            record_header h{23, 0x0303, 0};
            tls_bytes body = seal(suite, c.tls13, c.etm, keys, h, seq, plain);
            h.length = uint16_t(body.size());
            tls_bytes opened;
            EXPECT_EQ(protection.open(h, byte_view{body.data(), body.size()}, seq, &opened), record_open_error::none)
                << label(c) << " seq " << seq;
            EXPECT_EQ(opened, plain) << label(c);
            // The wrong sequence number is a failed record, not garbage.
            EXPECT_NE(protection.open(h, byte_view{body.data(), body.size()}, seq + 1, &opened),
                      record_open_error::none)
                << label(c);
            EXPECT_TRUE(opened.empty()) << label(c);
        }
    }
}

TEST(record_protection, cut_or_flipped_records_yield_nothing) {
    const tls_bytes plain(40, 'x');
    for (const protection_case &c : cases) {
        const tls_cipher_suite &suite = *find_cipher_suite(c.suite);
        record_keys keys = keys_for(suite);
        record_protection protection;
        ASSERT_TRUE(protection.start(suite, c.tls13, keys, c.etm));
        record_header h{23, 0x0303, 0};
        tls_bytes body = seal(suite, c.tls13, c.etm, keys, h, 5, plain);
        h.length = uint16_t(body.size());
        for (size_t cut = 0; cut < body.size(); cut++) {
            tls_bytes opened = {1, 2, 3};
            EXPECT_NE(protection.open(h, byte_view{body.data(), cut}, 5, &opened), record_open_error::none)
                << label(c) << " cut at " << cut;
            EXPECT_TRUE(opened.empty()) << label(c) << " cut at " << cut;
        }
        for (size_t at = 0; at < body.size(); at++) {
            tls_bytes flipped = body;
            flipped[at] ^= 0x01;
            tls_bytes opened;
            EXPECT_NE(protection.open(h, byte_view{flipped.data(), flipped.size()}, 5, &opened),
                      record_open_error::none)
                << label(c) << " flipped at " << at;
            EXPECT_TRUE(opened.empty()) << label(c) << " flipped at " << at;
        }
        // The header is authenticated too.
        record_header other = h;
        other.type = 22;
        tls_bytes opened;
        EXPECT_NE(protection.open(other, byte_view{body.data(), body.size()}, 5, &opened), record_open_error::none)
            << label(c);
    }
}

TEST(strip_inner_content_type, padding_and_type) {
    struct {
        tls_bytes in;
        bool ok;
        uint8_t type;
        tls_bytes content;
    } table[] = {
        {{'a', 'b', 23}, true, 23, {'a', 'b'}},
        {{'a', 22, 0, 0, 0}, true, 22, {'a'}},
        {{21}, true, 21, {}},
        {{0, 0, 0}, false, 0, {}},
        {{}, false, 0, {}},
    };
    for (auto &t : table) {
        tls_bytes p = t.in;
        uint8_t type = 0;
        EXPECT_EQ(strip_inner_content_type(&p, &type), t.ok);
        if (t.ok) {
            EXPECT_EQ(type, t.type);
            EXPECT_EQ(p, t.content);
        }
    }
}

}  // namespace
