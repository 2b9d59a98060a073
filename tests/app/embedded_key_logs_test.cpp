// The keys a capture carries, into the run's store: TLS key log text
// becomes keys the TLS stage finds, with a file's warnings named by the
// capture and block; secrets of other kinds are left; a capture's block,
// read through the capture stream, gives the keys of the key log it holds.
#include "app/embedded_key_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "debug_level_guard.h"
#include "input/capture_stream.h"
#include "test_util.h"
#include "tls/tls_key_log.h"

namespace {

byte_view view_of(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

tls_client_random random_of(uint8_t fill) {
    tls_client_random random;
    random.fill(fill);
    return random;
}

const std::string random_hex_11 = std::string(64, '1');
const std::string secret_hex_ab = std::string(96, 'a');

TEST(embedded_key_logs, tls_key_log_text_joins_the_store_with_named_warnings) {
    debug_level_guard level{1};
    tls_key_store store;
    embedded_key_logs listener(store);
    std::string text =
        "# made by editcap\nCLIENT_RANDOM " + random_hex_11 + " " + secret_hex_ab + "\nCLIENT_RANDOM nothex\n";
    testing::internal::CaptureStderr();
    listener.secrets_found(secrets_type_tls_key_log, view_of(text), "day.pcapng, decryption secrets block 2");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, listener.blocks_used());
    EXPECT_EQ(1u, store.size());
    std::optional<tls_secret> found = store.find(tls_secret_label::client_random, random_of(0x11));
    ASSERT_TRUE(found);
    EXPECT_EQ(48, found->len);
    EXPECT_EQ(0xaa, found->bytes[0]);
    EXPECT_NE(said.find("day.pcapng, decryption secrets block 2:3: "), std::string::npos) << said;
}

TEST(embedded_key_logs, other_secrets_are_named_and_left) {
    debug_level_guard level{2};
    tls_key_store store;
    embedded_key_logs listener(store);
    std::string wireguard = "LOCAL_STATIC_PRIVATE_KEY = AAAA\n";
    testing::internal::CaptureStderr();
    listener.secrets_found(secrets_type_wireguard_key_log, view_of(wireguard),
                           "vpn.pcapng, decryption secrets block 1");
    listener.secrets_found(0x12345678, view_of("x"), "vpn.pcapng, decryption secrets block 2");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, store.size());
    EXPECT_EQ(0u, listener.blocks_used());
    EXPECT_EQ(2u, listener.blocks_ignored());
    EXPECT_NE(said.find("vpn.pcapng, decryption secrets block 1: WireGuard keys (secrets type 0x57474b4c, 32 "
                        "bytes), not used: only TLS key logs are"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("vpn.pcapng, decryption secrets block 2: secrets of a type not known here (secrets "
                        "type 0x12345678, 1 bytes)"),
              std::string::npos)
        << said;
}

// Read through the capture stream as a run reads it, the block editcap
// wrote gives every key of the key log it was made from.
TEST(embedded_key_logs, a_capture_block_gives_the_keys_of_its_key_log) {
    debug_level_guard level{1};
    tls_key_store from_file, from_capture;
    std::vector<std::string> messages;
    std::string error;
    ASSERT_TRUE(from_file.add_file(test_data("tls13.keys"), default_key_log_max_bytes, &messages, &error)) << error;
    embedded_key_logs listener(from_capture);
    std::unique_ptr<decompressing_reader> source(
        new decompressing_reader(open(test_data("tls13-secrets.pcapng").c_str(), O_RDONLY), nullptr, 0));
    capture_stream stream(std::move(source), "tls13-secrets.pcapng", &listener);
    std::vector<uint8_t> buffer(4096);
    testing::internal::CaptureStderr();
    while (stream.read(buffer.data(), buffer.size()) > 0) {
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, listener.blocks_used());
    EXPECT_GT(from_file.size(), 0u);
    EXPECT_EQ(from_file.size(), from_capture.size());
    EXPECT_EQ(from_file.counts().keys, from_capture.counts().keys);
}

// A block whose keys the user's key log already gave adds nothing and
// warns of nothing; a block of no keys at all is named.
TEST(embedded_key_logs, a_block_of_keys_already_held_is_not_called_empty) {
    debug_level_guard level{1};
    tls_key_store store;
    embedded_key_logs listener(store);
    std::string text = "CLIENT_RANDOM " + random_hex_11 + " " + secret_hex_ab + "\n";
    std::vector<std::string> messages;
    store.add_text(text, "user.keys", &messages);
    testing::internal::CaptureStderr();
    listener.secrets_found(secrets_type_tls_key_log, view_of(text), "a.pcapng, decryption secrets block 1");
    listener.secrets_found(secrets_type_tls_key_log, view_of("# nothing\n"), "a.pcapng, decryption secrets block 2");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, store.size());
    EXPECT_EQ(said.find("block 1 holds no keys"), std::string::npos) << said;
    EXPECT_NE(said.find("warning: TLS key log a.pcapng, decryption secrets block 2 holds no keys"), std::string::npos)
        << said;
}

}  // namespace
