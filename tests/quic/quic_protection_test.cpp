// Packet protection against the published vectors: the Initial keys of
// RFC 9001 appendix A.1 (v1) and RFC 9369 appendix A.1 (v2), the ChaCha20
// short-header packet of RFC 9001 appendix A.5 opened whole, a key update's
// next keys, and RFC 9000 appendix A.3's packet number recovery.
#include "quic/quic_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/quic_packet.h"

namespace {

tls_bytes from_hex(const std::string &hex) {
    tls_bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

byte_view view(const tls_bytes &b) { return byte_view{b.data(), b.size()}; }

struct initial_case {
    uint32_t version;
    const char *client_key, *client_iv, *client_hp;
    const char *server_key, *server_iv, *server_hp;
};

TEST(quic_initial_keys, derive_from_the_client_destination_id) {
    const initial_case cases[] = {
        {quic_version_1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
         "9f50449e04a0e810283a1e9933adedd2", "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
         "c206b8d9b9f0f37644430b490eeaa314"},
        // The v2 appendix's client keys; the server's come the same way.
        {quic_version_2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
         "45b95e15235d6f45a6b19cbcb0294ba9", nullptr, nullptr, nullptr},
    };
    const tls_bytes dcid = from_hex("8394c8f03e515708");
    for (const initial_case &c : cases) {
        SCOPED_TRACE(c.version);
        tls_bytes client_secret, server_secret;
        ASSERT_TRUE(quic_initial_secrets(c.version, view(dcid), &client_secret, &server_secret));
        quic_packet_keys client, server;
        ASSERT_TRUE(
            quic_keys_from_secret(c.version, tls_bulk::aes_128_gcm, tls_hash::sha256, view(client_secret), &client));
        ASSERT_TRUE(
            quic_keys_from_secret(c.version, tls_bulk::aes_128_gcm, tls_hash::sha256, view(server_secret), &server));
        EXPECT_EQ(client.key, from_hex(c.client_key));
        EXPECT_EQ(client.iv, from_hex(c.client_iv));
        EXPECT_EQ(client.hp, from_hex(c.client_hp));
        if (!c.server_key) continue;
        EXPECT_EQ(server.key, from_hex(c.server_key));
        EXPECT_EQ(server.iv, from_hex(c.server_iv));
        EXPECT_EQ(server.hp, from_hex(c.server_hp));
    }
}

TEST(quic_initial_keys, other_versions_have_none) {
    tls_bytes client, server;
    const tls_bytes dcid = from_hex("8394c8f03e515708");
    EXPECT_FALSE(quic_initial_secrets(0xff00001d, view(dcid), &client, &server));
}

// RFC 9001 appendix A.5: a short header packet with ChaCha20-Poly1305.
const char *const chacha_secret = "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b";

TEST(quic_packet_opener, opens_the_chacha20_short_header_vector) {
    quic_packet_keys keys;
    ASSERT_TRUE(quic_keys_from_secret(quic_version_1, tls_bulk::chacha20_poly1305, tls_hash::sha256,
                                      view(from_hex(chacha_secret)), &keys));
    EXPECT_EQ(keys.key, from_hex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
    EXPECT_EQ(keys.iv, from_hex("e0459b3474bdd0e44a41c144"));
    EXPECT_EQ(keys.hp, from_hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
    quic_packet_opener opener;
    ASSERT_TRUE(opener.start(keys));
    tls_bytes packet = from_hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    quic_opened_packet opened;
    uint64_t truncated = 0;
    ASSERT_EQ(quic_open_error::none, opener.unmask_header(packet, 1, false, &truncated, &opened));
    EXPECT_EQ(0x42, opened.first_byte);
    EXPECT_EQ(3u, opened.pn_bytes);
    const uint64_t pn = quic_full_packet_number(654360563, true, truncated, opened.pn_bytes);
    EXPECT_EQ(654360564u, pn);
    ASSERT_EQ(quic_open_error::none, opener.open_payload(packet, 1 + opened.pn_bytes, pn, &opened));
    EXPECT_EQ(tls_bytes{0x01}, opened.plaintext);
}

TEST(quic_packet_opener, refuses_a_changed_byte_and_a_short_packet) {
    quic_packet_keys keys;
    ASSERT_TRUE(quic_keys_from_secret(quic_version_1, tls_bulk::chacha20_poly1305, tls_hash::sha256,
                                      view(from_hex(chacha_secret)), &keys));
    quic_packet_opener opener;
    ASSERT_TRUE(opener.start(keys));
    tls_bytes packet = from_hex("4cfe4189655e5cd55c41f69080575d7999c25a5bff");  // the tag's last byte changed
    quic_opened_packet opened;
    uint64_t truncated = 0;
    ASSERT_EQ(quic_open_error::none, opener.unmask_header(packet, 1, false, &truncated, &opened));
    EXPECT_EQ(quic_open_error::authentication_failed, opener.open_payload(packet, 4, 654360564, &opened));
    tls_bytes cut = from_hex("4cfe4189655e5cd55c41f690805");
    EXPECT_EQ(quic_open_error::too_short, opener.unmask_header(cut, 1, false, &truncated, &opened));
}

TEST(quic_key_update, next_phase_keys_keep_header_protection) {
    quic_packet_keys keys, next;
    ASSERT_TRUE(quic_keys_from_secret(quic_version_1, tls_bulk::chacha20_poly1305, tls_hash::sha256,
                                      view(from_hex(chacha_secret)), &keys));
    ASSERT_TRUE(quic_next_phase_keys(quic_version_1, keys, &next));
    // RFC 9001 appendix A.5: "quic ku" of the secret.
    EXPECT_EQ(next.secret, from_hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
    EXPECT_EQ(next.hp, keys.hp);
    EXPECT_NE(next.key, keys.key);
}

TEST(quic_packet_number, recovers_the_nearest_full_number) {
    struct pn_case {
        uint64_t largest;
        bool any;
        uint64_t truncated;
        size_t bytes;
        uint64_t full;
    };
    const pn_case cases[] = {
        {0xa82f30ea, true, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 appendix A.3
        {0, false, 0, 1, 0},                        // the first packet
        {0, false, 5, 1, 5},
        {0xff, true, 0x01, 1, 0x101},  // wraps forward
        {0x101, true, 0xff, 1, 0xff},  // a late packet just before
        {10, true, 0xfe, 1, 0xfe},     // far below half the window: taken as is
    };
    for (const pn_case &c : cases)
        EXPECT_EQ(c.full, quic_full_packet_number(c.largest, c.any, c.truncated, c.bytes))
            << c.largest << " " << c.truncated;
}

}  // namespace
