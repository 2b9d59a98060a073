// The capture stream: what passes is the file as it is, keys embedded by
// editcap --inject-secrets reach the listener whole in either byte order,
// and a damaged record header is skipped to the next plausible record.
#include "input/capture_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

struct found_secrets {
    uint32_t type;
    std::string data;
    std::string source;
};

struct secrets_recorder : embedded_secrets_listener {
    std::vector<found_secrets> found;
    void secrets_found(uint32_t secrets_type, byte_view data, const std::string &source) override {
        found.push_back({secrets_type, std::string(data.data, data.data + data.len), source});
    }
};

std::string file_text(const std::string &path) { return read_file(path); }

// Everything the stream passes, `chunk` bytes per read.
std::string read_all(const std::string &path, size_t chunk, embedded_secrets_listener *listener,
                     capture_stream **kept = nullptr) {
    std::unique_ptr<decompressing_reader> source(new decompressing_reader(open(path.c_str(), O_RDONLY), nullptr, 0));
    capture_stream *stream = new capture_stream(std::move(source), "capture", listener);
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    for (ssize_t got; (got = stream->read(buffer.data(), chunk)) > 0;) out.append(buffer.begin(), buffer.begin() + got);
    if (kept) *kept = stream;
    else delete stream;
    return out;
}

TEST(capture_stream, secrets_blocks_reach_the_listener_in_both_byte_orders) {
    const std::string keys = file_text(std::string(TEST_DATA_DIR) + "/tls13.keys");
    for (const char *name : {"tls13-secrets.pcapng", "tls13-secrets-bigendian.pcapng"}) {
        for (size_t chunk : {size_t(13), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(name) + ", chunk " + std::to_string(chunk));
            std::string path = std::string(TEST_DATA_DIR) + "/" + name;
            secrets_recorder recorder;
            EXPECT_EQ(file_text(path), read_all(path, chunk, &recorder));
            ASSERT_EQ(1u, recorder.found.size());
            EXPECT_EQ(secrets_type_tls_key_log, recorder.found[0].type);
            EXPECT_EQ(keys, recorder.found[0].data);
            EXPECT_EQ("capture, decryption secrets block 1", recorder.found[0].source);
        }
    }
}

// Without a listener the blocks are still counted, and the bytes pass.
TEST(capture_stream, secrets_are_counted) {
    std::string path = std::string(TEST_DATA_DIR) + "/tls13-secrets.pcapng";
    capture_stream *stream = nullptr;
    EXPECT_EQ(file_text(path), read_all(path, 4096, nullptr, &stream));
    EXPECT_EQ(1u, stream->secrets_blocks_found());
    EXPECT_EQ(file_text(std::string(TEST_DATA_DIR) + "/tls13.keys").size(), stream->secrets_bytes_found());
    EXPECT_EQ(0u, stream->secrets_blocks_refused());
    EXPECT_FALSE(stream->records_lost());
    delete stream;
}

// The file's Decryption Secrets Block three times over, the second with a
// secrets length past its block: the good ones reach the listener under
// their numbers, the damaged one is named with its offset and reason, and
// every byte still passes.
TEST(capture_stream, a_damaged_secrets_block_is_named_and_the_others_pass) {
    std::string original = file_text(std::string(TEST_DATA_DIR) + "/tls13-secrets.pcapng");
    auto le32_at = [&](size_t at) {
        return uint32_t(uint8_t(original[at])) | uint32_t(uint8_t(original[at + 1])) << 8 |
               uint32_t(uint8_t(original[at + 2])) << 16 | uint32_t(uint8_t(original[at + 3])) << 24;
    };
    size_t at = 0;
    while (at + 8 <= original.size() && le32_at(at) != 0x0A) at += le32_at(at + 4);
    ASSERT_LT(at + 8, original.size());
    std::string block = original.substr(at, le32_at(at + 4));
    std::string damaged = block;
    damaged[12] = '\xff';  // the secrets length's low byte: far past the block
    damaged[13] = '\xff';
    std::string capture = original.substr(0, at) + block + damaged + block + original.substr(at + block.size());
    scratch_dir dir;
    std::string path = dir.file("three-blocks.pcapng");
    ASSERT_TRUE(write_file(path, capture));

    secrets_recorder recorder;
    capture_stream *stream = nullptr;
    EXPECT_EQ(capture, read_all(path, 7, &recorder, &stream));
    ASSERT_EQ(2u, recorder.found.size());
    EXPECT_EQ("capture, decryption secrets block 1", recorder.found[0].source);
    EXPECT_EQ("capture, decryption secrets block 3", recorder.found[1].source);
    EXPECT_EQ(recorder.found[0].data, recorder.found[1].data);
    EXPECT_EQ(2u, stream->secrets_blocks_found());
    EXPECT_EQ(1u, stream->secrets_blocks_refused());
    uint32_t room = uint32_t(block.size()) - 20;
    uint32_t claimed = le32_at(at + 12) | 0xffff;
    EXPECT_EQ("decryption secrets block 2 at byte " + std::to_string(at + block.size()) + ": its secrets length of " +
                  std::to_string(claimed) + " bytes runs past the " + std::to_string(room) +
                  " bytes the block has for them",
              stream->refused_secrets_text());
    delete stream;
}

}  // namespace

namespace {

// The stream stops where libpcap would refuse the capture: at the first
// interface of another link type. Until then it passes the bytes as they
// are and keeps the section's interface blocks; let go, it passes the rest.
TEST(capture_stream, stops_before_an_interface_of_another_link_type) {
    const std::string capture = read_file(test_data("mixed-linktypes.pcapng"));
    ASSERT_FALSE(capture.empty());
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("mixed.pcapng"), capture));
    capture_stream *stream = nullptr;
    const std::string before = read_all(dir.file("mixed.pcapng"), 100, nullptr, &stream);
    std::unique_ptr<capture_stream> owned(stream);
    ASSERT_TRUE(stream->at_interface_change());
    ASSERT_TRUE(stream->section_interfaces_kept());
    ASSERT_EQ(stream->section_interface_blocks().size(), 1u);
    const std::vector<uint8_t> &first = stream->section_interface_blocks()[0];
    EXPECT_EQ(std::string(first.begin(), first.end()), capture.substr(before.size() - first.size(), first.size()))
        << "the first interface block, whole, just before the stop";
    EXPECT_EQ(before, capture.substr(0, before.size()));
    stream->pass_every_block();
    std::string rest;
    std::vector<uint8_t> buffer(64);
    for (ssize_t got; (got = stream->read(buffer.data(), buffer.size())) > 0;)
        rest.append(buffer.begin(), buffer.begin() + got);
    EXPECT_EQ(before + rest, capture);
}

}  // namespace
