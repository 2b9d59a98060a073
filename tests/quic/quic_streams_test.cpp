// Stream files: each frame's bytes at its offset in the file of its stream
// and direction, joined runs written once, holes where no frame came, FIN
// and RESET_STREAM, and the bounds.
#include "quic/quic_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "output/file_digests.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

byte_view text(const char *s) { return byte_view{reinterpret_cast<const uint8_t *>(s), strlen(s)}; }

class quic_streams_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(directory.open(dir.path(), false, &error)) << error;
    }
    std::string client_stem() const { return path_in_directory(dir.path(), "c-QUIC"); }
    std::string server_stem() const { return path_in_directory(dir.path(), "s-QUIC"); }
    scratch_dir dir;
    output_directory directory;
};

TEST_F(quic_streams_test, frames_in_any_order_make_the_stream_with_its_holes) {
    quic_stream_files files(&directory, client_stem(), server_stem());
    files.data(0, true, 6, text("world"), true);
    files.data(0, true, 0, text("hello "), false);
    files.data(0, true, 0, text("hello "), false);  // a retransmission
    files.data(1, false, 4, text("late"), false);   // the server's stream 1: its first 4 bytes lost
    files.data(1, false, 12, text("end"), true);
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(2u, records.size());
    const quic_stream_record &client = records[0];
    EXPECT_EQ(0u, client.id);
    EXPECT_TRUE(client.client_sent);
    EXPECT_EQ(client_stem() + "-0", client.path);
    EXPECT_EQ("hello world", read_file(client.path));
    EXPECT_TRUE(client.fin);
    EXPECT_EQ(11u, client.final_size);
    EXPECT_EQ(11u, client.bytes);
    EXPECT_TRUE(client.holes.empty());
    const quic_stream_record &server = records[1];
    EXPECT_FALSE(server.client_sent);
    EXPECT_EQ(server_stem() + "-1", server.path);
    EXPECT_EQ(std::string(4, '\0') + "late" + std::string(4, '\0') + "end", read_file(server.path));
    ASSERT_EQ(2u, server.holes.size());
    EXPECT_EQ(0u, server.holes[0].start);
    EXPECT_EQ(4u, server.holes[0].end);
    EXPECT_EQ(8u, server.holes[1].start);
    EXPECT_EQ(12u, server.holes[1].end);
    EXPECT_EQ(7u, server.bytes);
}

TEST_F(quic_streams_test, reset_gives_the_final_size_and_bytes_past_it_are_dropped) {
    quic_stream_files files(&directory, client_stem(), server_stem());
    files.data(4, true, 0, text("abc"), false);
    files.reset(4, true, 0x10c, 8);              // H3_REQUEST_CANCELLED at 8 bytes
    files.data(4, true, 6, text("xyz"), false);  // "xy" within the final size, "z" past it
    files.reset(8, false, 1, 0);                 // reset before any byte: no file
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(2u, records.size());
    EXPECT_TRUE(records[0].reset);
    EXPECT_EQ(0x10cu, records[0].reset_error);
    EXPECT_EQ(8u, records[0].final_size);
    EXPECT_EQ(1u, records[0].dropped_bytes);
    ASSERT_EQ(1u, records[0].holes.size());  // 3 to 6
    EXPECT_EQ(3u, records[0].holes[0].start);
    EXPECT_EQ(6u, records[0].holes[0].end);
    EXPECT_TRUE(records[1].path.empty());
}

TEST_F(quic_streams_test, long_and_large_streams_are_written_whole) {
    quic_stream_files files(&directory, client_stem(), server_stem());
    std::string expected;
    // Runs past the pending bound, and one frame larger than it.
    for (int i = 0; i < 300; i++) {
        std::string piece = sample_text(1000 + i);
        files.data(0, false, expected.size(), byte_view{reinterpret_cast<const uint8_t *>(piece.data()), piece.size()},
                   false);
        expected += piece;
    }
    std::string big = sample_text(3 * quic_stream_pending_max_bytes);
    files.data(0, false, expected.size(), byte_view{reinterpret_cast<const uint8_t *>(big.data()), big.size()}, true);
    expected += big;
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(expected, read_file(records[0].path));
    EXPECT_EQ(expected.size(), records[0].size);
}

TEST_F(quic_streams_test, each_file_gets_the_digests_asked_for) {
    quic_stream_files files(&directory, client_stem(), server_stem(), digest_md5 | digest_sha1);
    files.data(0, true, 6, text("world"), true);
    files.data(0, true, 0, text("hello "), false);
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("5eb63bbbe01eeed093cb22bb8f5acdc3", records[0].md5);  // md5("hello world")
    EXPECT_EQ("2aae6c35c94fcfb415dbe95f408b9ce91ee846ed", records[0].sha1);
    EXPECT_TRUE(records[0].sha256.empty());
}

TEST_F(quic_streams_test, without_a_directory_nothing_is_written_and_the_facts_stay) {
    quic_stream_files files(nullptr, client_stem(), server_stem());
    files.data(0, true, 0, text("abc"), true);
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0].path.empty());
    EXPECT_EQ(3u, records[0].bytes);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST_F(quic_streams_test, streams_past_the_bound_are_counted) {
    quic_stream_files files(nullptr, client_stem(), server_stem());
    for (uint64_t id = 0; id < quic_max_streams_per_connection + 3; id++) files.data(id * 4, true, 0, text("a"), true);
    EXPECT_EQ(3u, files.streams_past_bound);
    EXPECT_EQ(quic_max_streams_per_connection, files.finish().size());
}

TEST_F(quic_streams_test, a_failed_open_is_in_the_record) {
    quic_stream_files files(&directory, path_in_directory(dir.path(), "missing/c-QUIC"), server_stem());
    files.data(0, true, 0, text("abc"), true);
    std::vector<quic_stream_record> records = files.finish();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(ENOENT, records[0].write_errno);
    EXPECT_TRUE(records[0].path.empty());
}

}  // namespace
