// The carving of a connection over hand-made message streams: READs out of
// order and in many credits, compounded related requests, WRITEs with no
// server side, holes in data and in headers, transforms, interim
// responses, and the bounds of the tables.
#include "smb/smb_connection.h"

#include <gtest/gtest.h>

#include "flow/tcpdemux.h"
#include "output/output_directory.h"
#include "smb_test_messages.h"
#include "test_util.h"

using namespace smb_test;

namespace {

class smb_carving_test : public ::testing::Test {
protected:
    smb_connection_carving carve() {
        smb_connection_input input;
        input.client.bytes = byte_view{reinterpret_cast<const uint8_t *>(client.data()), client.size()};
        input.client.holes = client_holes;
        input.client.name_base = dir.file("client");
        input.server.bytes = byte_view{reinterpret_cast<const uint8_t *>(server.data()), server.size()};
        input.server.holes = server_holes;
        input.server.name_base = dir.file("server");
        input.carve_client = input.carve_server = true;
        return carve_smb_connection(demux.ring, input);
    }
    // A file opened on the share: its TREE_CONNECT and CREATE, both answered.
    void open(uint64_t first_id, const std::string &name, uint64_t file, uint64_t size) {
        client += session({tree_connect_request(first_id, "\\\\srv\\share")});
        client += session({create_request(first_id + 1, name)});
        server += session({error_response(smb2_command::tree_connect, first_id, 0)});
        server += session({create_response(first_id + 1, file, size)});
    }
    std::string object(const char *side, unsigned index) {
        return read_file(dir.file(side) + "-SMB-" + std::to_string(index));
    }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    std::string client, server;
    std::vector<byte_span> client_holes, server_holes;
};

// The tree's response is an error-shaped body here: only its header's tree
// id counts, so the tests give it with status success.
TEST_F(smb_carving_test, reads_answered_out_of_order_land_at_their_offsets) {
    const std::string truth = std::string(5000, 'a') + std::string(5000, 'b') + std::string(2345, 'c');
    open(1, "docs\\report.pdf", 42, truth.size());
    client += session({read_request(3, 42, 0, 5000)}) + session({read_request(4, 42, 5000, 5000)}) +
              session({read_request(5, 42, 10000, 5000)});
    server += session({read_response(5, truth.substr(10000))}) + session({read_response(3, truth.substr(0, 5000))}) +
              session({error_response(smb2_command::read, 4, smb_status_pending, true)}) +
              session({read_response(4, truth.substr(5000, 5000))});
    client += session({close_request(6, 42)});
    server += session({close_response(6)});
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.server.files.size(), 1u);
    const smb_file_record &file = carving.server.files[0];
    EXPECT_EQ(object("server", 1), truth);
    EXPECT_EQ(file.path, "docs\\report.pdf");
    EXPECT_EQ(file.tree, "\\\\srv\\share");
    EXPECT_EQ(file.requests, 3u);
    EXPECT_EQ(file.bytes_captured, truth.size());
    EXPECT_TRUE(file.closed);
    EXPECT_FALSE(file.object.coverage.damaged());
    EXPECT_EQ(file.object.file.served_name, "report.pdf");
    EXPECT_EQ(std::string(file.object.role), "smb-read");
    EXPECT_TRUE(carving.client.files.empty());
    for (size_t i = 0; i < smb_drop_count; i++) EXPECT_EQ(carving.server.drops[i], 0u) << smb_drop_name(smb_drop(i));
}

TEST_F(smb_carving_test, a_compounded_create_read_close_names_its_file) {
    client += session({tree_connect_request(1, "\\\\srv\\share")});
    server += session({error_response(smb2_command::tree_connect, 1, 0)});
    client += session({create_request(2, "a.txt"), read_request(3, UINT64_MAX, 0, 100, smb2_flag_related),
                       close_request(4, UINT64_MAX, smb2_flag_related)});
    server += session({create_response(2, 9, 11), read_response(3, "hello world"), close_response(4, 11, true)});
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.server.files.size(), 1u);
    EXPECT_EQ(carving.server.files[0].path, "a.txt");
    EXPECT_EQ(object("server", 1), "hello world");
    EXPECT_TRUE(carving.server.files[0].closed);
}

TEST_F(smb_carving_test, writes_are_carved_without_the_server_side) {
    client += session({write_request(1, 5, 4, "tail")}) + session({write_request(2, 5, 0, "head")});
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.client.files.size(), 1u);
    const smb_file_record &file = carving.client.files[0];
    EXPECT_TRUE(file.written);
    EXPECT_EQ(file.path, "");  // its CREATE was not seen
    EXPECT_EQ(object("client", 1), "headtail");
    EXPECT_EQ(std::string(file.object.role), "smb-write");
}

TEST_F(smb_carving_test, a_hole_in_data_stays_a_hole_and_a_hole_in_a_header_is_passed) {
    const std::string truth(4000, 'x');
    open(1, "f.bin", 3, truth.size());
    client += session({read_request(3, 3, 0, 4000)}) + session({read_request(4, 3, 0, 10)});
    const size_t data_at = server.size() + 4 + 80;
    server += session({read_response(3, truth)});
    server_holes.push_back(byte_span{data_at + 1000, 500});
    std::fill(server.begin() + long(data_at + 1000), server.begin() + long(data_at + 1500), '\0');
    // The next response's header is lost: the walk finds the one after it.
    const size_t lost_at = server.size();
    server += session({read_response(4, std::string(10, 'x'))});
    server_holes.push_back(byte_span{lost_at, 20});
    std::fill(server.begin() + long(lost_at), server.begin() + long(lost_at + 20), '\0');
    client += session({close_request(5, 3)});
    server += session({close_response(5)});
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.server.files.size(), 1u);
    const smb_file_record &file = carving.server.files[0];
    std::string expected = truth;
    std::fill(expected.begin() + 1000, expected.begin() + 1500, '\0');
    EXPECT_EQ(object("server", 1), expected);
    EXPECT_EQ(file.object.coverage.holes, 1u);
    EXPECT_EQ(file.object.coverage.hole_bytes, 500u);
    ASSERT_EQ(file.object.coverage.hole_ranges.size(), 1u);
    EXPECT_EQ(file.object.coverage.hole_ranges[0].offset, 1000u);
    EXPECT_TRUE(file.closed);  // the CLOSE after the lost header was still read
    EXPECT_EQ(carving.server.drops[size_t(smb_drop::message_in_hole)], 1u);
    EXPECT_EQ(carving.server.drops[size_t(smb_drop::resynchronised)], 1u);
}

TEST_F(smb_carving_test, the_unread_tail_of_a_file_is_a_hole_of_its_coverage) {
    open(1, "big.iso", 3, 100000);
    client += session({read_request(3, 3, 0, 1000)}) + session({close_request(4, 3)});
    server += session({read_response(3, std::string(1000, 'i'))}) + session({close_response(4)});
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.server.files.size(), 1u);
    const smb_file_record &file = carving.server.files[0];
    EXPECT_EQ(file.object.file.len, 100000u);
    EXPECT_EQ(file.object.coverage.hole_bytes, 99000u);
    EXPECT_TRUE(file.size_known);
}

TEST_F(smb_carving_test, encrypted_messages_are_counted_and_not_carved) {
    std::string transform = std::string("\xfdSMB", 4) + std::string(48, '\x11') + std::string(200, '\x22');
    std::string framed = std::string(1, '\0') + char(0) + char(transform.size() >> 8) + char(transform.size() & 0xFF);
    client += framed + transform + framed + transform;
    server += framed + transform;
    smb_connection_carving carving = carve();
    EXPECT_TRUE(carving.client.encrypted());
    EXPECT_EQ(carving.client.encrypted_messages, 2u);
    EXPECT_EQ(carving.server.encrypted_messages, 1u);
    EXPECT_TRUE(carving.client.files.empty() && carving.server.files.empty());
}

TEST_F(smb_carving_test, a_compressed_response_is_undone_and_carved_and_an_unknown_algorithm_counted) {
    open(1, "c.txt", 3, 0);
    const std::string data = std::string(500, 'q') + "tail";
    client += session({read_request(3, 3, 0, 504)}) + session({read_request(4, 3, 504, 4)});
    std::string transform = compressed_transform(read_response(3, data), 64);
    server += std::string(1, '\0') + char(0) + char(transform.size() >> 8) + char(transform.size() & 0xFF) + transform;
    std::string lznt1 = compressed_transform(read_response(4, "more"), 64, 1, "lznt1 bytes");
    server += std::string(1, '\0') + char(0) + char(0) + char(lznt1.size()) + lznt1;
    smb_connection_carving carving = carve();
    ASSERT_EQ(carving.server.files.size(), 1u);
    EXPECT_EQ(object("server", 1), data);
    EXPECT_EQ(carving.server.compressed_messages, 2u);
    EXPECT_EQ(carving.server.drops[size_t(smb_drop::compressed)], 1u);
}

TEST_F(smb_carving_test, the_tables_are_bounded_and_say_what_they_cost) {
    // More files open at once than the table holds: the oldest is
    // finished early, and its later bytes are another object.
    for (uint64_t file = 0; file <= smb_max_open_files; file++)
        client += session({write_request(file + 1, 100 + file, 0, "w")});
    client += session({write_request(500, 100, 1, "x")});
    // A write far past what its file held is not made a sparse file.
    client += session({write_request(501, 7, smb_max_offset_leap_bytes * 4, "far")});
    smb_connection_carving carving = carve();
    EXPECT_GE(carving.client.drops[size_t(smb_drop::open_file_table_full)], 1u);
    EXPECT_EQ(carving.client.drops[size_t(smb_drop::offset_leap)], 1u);
    size_t early = 0;
    for (const smb_file_record &file : carving.client.files) early += file.finished_early;
    EXPECT_GE(early, 1u);
    EXPECT_EQ(carving.client.files.size(), smb_max_open_files + 2);
}

TEST_F(smb_carving_test, a_response_whose_request_was_lost_is_counted) {
    open(1, "f", 3, 4);
    const size_t lost_at = client.size();
    client += session({read_request(3, 3, 0, 4)});
    client_holes.push_back(byte_span{lost_at, client.size() - lost_at});
    std::fill(client.begin() + long(lost_at), client.end(), '\0');
    server += session({read_response(3, "data")});
    smb_connection_carving carving = carve();
    EXPECT_EQ(carving.server.drops[size_t(smb_drop::response_without_request)], 1u);
    EXPECT_TRUE(carving.server.files.empty());
}

}  // namespace

namespace {

TEST_F(smb_carving_test, bytes_that_begin_no_message_are_passed_to_the_next_that_does) {
    struct {
        const char *name;
        std::string before, after;
    } cases[] = {
        {"garbage before a message", "no session message here", ""},
        // The search for the next header must not read past the stream's
        // end after an 'S' in its last bytes.
        {"an S at the very end", "xxxxxxx", "xxxxS"},
        {"a header cut at the end", "", std::string("\0\0\0\x40\xfeSMB", 8)},
    };
    for (const auto &c : cases) {
        client = c.before + session({write_request(1, 5, 0, "data")}) + c.after;
        server.clear();
        smb_connection_carving carving = carve();
        ASSERT_EQ(carving.client.files.size(), 1u) << c.name;
        EXPECT_EQ(object("client", 1), "data") << c.name;
    }
}

}  // namespace
