// The pairing of transfers with the data connections kept for them, and
// the carving: which connection a transfer takes when a port comes back,
// what the bound on kept connections gives up and counts, TYPE A's line
// ends, and the damage each kind of loss is named by.
#include "ftp/ftp_transfers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "flow/tcpip.h"
#include "http/served_names.h"
#include "output/file_ring.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

ipaddr v4(const char *text) {
    uint8_t bytes[4];
    inet_pton(AF_INET, text, bytes);
    return ipaddr::from_ipv4_bytes(bytes);
}

const ipaddr client = v4("10.0.0.1");
const ipaddr server = v4("10.0.0.2");

// An ended flow as the flow table hands one on: its key, start, file and
// what of the file the capture supplied (all of it, but the holes).
struct made_flow {
    made_flow(const ipaddr &src, uint16_t sport, const ipaddr &dst, uint16_t dport, int64_t start_seconds,
              uint64_t id, const std::string &path, uint64_t size, std::vector<byte_span> holes = {})
        : facts(flow_addr(src, dst, sport, dport, family_ipv4), flow::NO_VLAN, capture_time_of(start_seconds, 0, 1),
                capture_time_of(start_seconds, 0, 1), id, 0) {
        output.flow_pathname = path;
        output.file.requested = !path.empty();
        output.file_extent = size;
        uint64_t at = 0;
        for (const byte_span &hole : holes) {
            output.coverage.add(at, hole.offset);
            at = hole.end();
        }
        output.coverage.add(at, size);
    }
    ended_flow ended() const { return ended_flow{facts, output, false}; }
    flow facts;
    flow_output output;
};

TEST(ftp_data_flows, a_transfer_takes_the_earliest_connection_on_its_port_once) {
    ftp_data_flows kept;
    // A passive download's two directions, then a later connection on the
    // same server port, then one to another client.
    made_flow down(server, 40000, client, 5000, 10, 1, "", 0);
    made_flow acks(client, 5000, server, 40000, 10, 2, "", 0);
    made_flow again(server, 40000, client, 5001, 20, 3, "", 0);
    made_flow elsewhere(server, 40000, v4("10.0.0.9"), 6000, 15, 4, "", 0);
    for (const made_flow *f : {&down, &acks, &again, &elsewhere}) kept.keep(f->ended());
    kept.keep(again.ended());  // told twice: kept once
    EXPECT_EQ(kept.size(), 4u);

    const capture_time since = capture_time_of(5, 0, 1);
    kept_data_flow *first = kept.find(server, 40000, true, client, since);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 1u);
    first->taken = true;
    kept_data_flow *second = kept.find(server, 40000, true, client, since);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, 3u);
    // The upload's direction of the same connection: the receiver's end.
    kept_data_flow *upload = kept.find(server, 40000, false, client, since);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->id, 2u);
    // Nothing started after the session began.
    EXPECT_EQ(kept.find(server, 40000, true, client, capture_time_of(30, 0, 1)), nullptr);
    // A control connection is never a data connection.
    made_flow control(client, 3000, server, 21, 1, 9, "", 0);
    kept.keep(control.ended());
    EXPECT_EQ(kept.size(), 4u);
}

TEST(ftp_data_flows, the_oldest_go_first_and_are_counted) {
    ftp_data_flows kept;
    const size_t extra = 3;
    for (uint64_t i = 0; i < ftp_data_flows::max_kept_data_flows + extra; i++) {
        made_flow f(server, uint16_t(1024 + i % 60000), client, 5000, int64_t(i), i, "", 0);
        kept.keep(f.ended());
    }
    EXPECT_EQ(kept.size(), ftp_data_flows::max_kept_data_flows);
    EXPECT_EQ(kept.forgotten(), extra);
    // The first three are gone; the fourth, on the port of the first, is there.
    kept_data_flow *found = kept.find(server, 1024, true, client, capture_time_of(0, 0, 1));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 60000u);
}

class session_carving : public ::testing::Test {
protected:
    ftp_session carve(const std::string &commands, const std::string &replies) {
        EXPECT_TRUE(write_file(control.client_path, commands));
        EXPECT_TRUE(write_file(control.server_path, replies));
        return carve_ftp_session(ring, settings, control, kept);
    }
    // A data connection whose file holds bytes.
    void data_flow(const ipaddr &src, uint16_t sport, const ipaddr &dst, uint16_t dport, int64_t start, uint64_t id,
                   const std::string &name, const std::string &bytes, std::vector<byte_span> holes = {}) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(write_file(path, bytes));
        made_flow f(src, sport, dst, dport, start, id, path, bytes.size(), holes);
        kept.keep(f.ended());
    }

    scratch_dir dir;
    output_directory directory;
    file_ring ring{directory};
    ftp_settings settings;
    ftp_data_flows kept;
    ftp_control_files control;

    void SetUp() override {
        settings.carve = true;
        control.client_path = dir.file("control-client");
        control.server_path = dir.file("control-server");
        control.client_key = flow_addr(client, server, 3000, 21, family_ipv4);
        control.start = capture_time_of(1, 0, 1);
    }
};

TEST_F(session_carving, binary_and_ascii_objects_named_as_on_the_server) {
    std::string binary;
    for (int i = 0; i < 3000; i++) binary += char(i * 7);
    data_flow(server, 40000, client, 5000, 2, 1, "pasv", binary);
    data_flow(server, 20, client, 1024, 3, 2, "port", "one\r\ntwo\r\nthree\rfour\r\n");
    const ftp_session s = carve("USER u\r\nPASS p\r\nEPSV\r\nTYPE I\r\nRETR dir/../x/a.bin\r\n"
                                "PORT 10,0,0,1,4,0\r\nTYPE A\r\nRETR /etc/notes.txt\r\n",
                                "220 hi\r\n331 ok\r\n230 in\r\n229 (|||40000|)\r\n200 I\r\n150 (3000 bytes)\r\n"
                                "226 ok\r\n200 ok\r\n200 A\r\n150 (19 bytes)\r\n226 ok\r\n");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.user, "u");
    EXPECT_EQ(s.password, "");
    ASSERT_EQ(s.transfers.size(), 2u);
    const ftp_transfer_record &a = s.transfers[0];
    EXPECT_EQ(a.damage, ftp_damage::none);
    ASSERT_EQ(a.objects.size(), 1u);
    EXPECT_EQ(a.objects[0].file.name, dir.file("pasv") + "-FTP-a.bin");
    EXPECT_EQ(a.objects[0].file.served_name, "a.bin");
    EXPECT_EQ(read_file(a.objects[0].file.name), binary);
    const ftp_transfer_record &notes = s.transfers[1];
    EXPECT_EQ(notes.damage, ftp_damage::none);
    ASSERT_EQ(notes.objects.size(), 2u);
    EXPECT_EQ(std::string(notes.objects[1].role), "converted");
    EXPECT_EQ(read_file(notes.objects[0].file.name), "one\r\ntwo\r\nthree\rfour\r\n");
    // A CR alone is no line end.
    EXPECT_EQ(read_file(notes.objects[1].file.name), "one\ntwo\nthree\rfour\n");
    EXPECT_EQ(notes.objects[1].file.name, dir.file("port") + "-FTP-LF-notes.txt");
}

TEST_F(session_carving, line_ends_across_the_conversion_s_pieces) {
    // CR LF pairs at every place around the 64 KiB pieces the conversion
    // takes at once, and a CR that ends the bytes.
    std::string wire, server_file;
    for (size_t line = 0; wire.size() < 3 * 65536; line++) {
        const std::string text(line % 7 == 0 ? 65533 + line % 5 : line % 13, 'a' + char(line % 26));
        wire += text + "\r\n";
        server_file += text + "\n";
    }
    wire += "end\r";
    server_file += "end\r";
    data_flow(server, 40000, client, 5000, 2, 1, "ascii", wire);
    const ftp_session s = carve("EPSV\r\nTYPE A\r\nRETR big.txt\r\n",
                                "220 hi\r\n229 (|||40000|)\r\n200 A\r\n150 go\r\n226 ok\r\n");
    ASSERT_EQ(s.transfers.size(), 1u);
    ASSERT_EQ(s.transfers[0].objects.size(), 2u);
    EXPECT_TRUE(read_file(s.transfers[0].objects[1].file.name) == server_file);
    EXPECT_EQ(s.transfers[0].converted_bytes, server_file.size());
}

TEST_F(session_carving, each_loss_is_named) {
    data_flow(server, 40001, client, 5001, 2, 1, "short", std::string(1000, 's'));
    data_flow(server, 40002, client, 5002, 3, 2, "holed", "ab\r\ncd\r\n" + std::string(100, '\0') + "ef\r\n",
              {byte_span{8, 100}});
    data_flow(server, 40003, client, 5003, 4, 3, "long", std::string(10, 'l'));
    data_flow(server, 40004, client, 5004, 5, 4, "aborted", std::string(10, 'x'));
    const ftp_session s = carve(
        "PASV\r\nTYPE I\r\nRETR short\r\nPASV\r\nTYPE A\r\nRETR holed\r\nPASV\r\nTYPE I\r\nSIZE long\r\nRETR long\r\n"
        "PASV\r\nRETR aborted\r\nPASV\r\nRETR never\r\nPASV\r\nRETR cut\r\n",
        "220 hi\r\n227 (10,0,0,2,156,65)\r\n200 I\r\n150 (2000 bytes)\r\n226 ok\r\n"
        "227 (10,0,0,2,156,66)\r\n200 A\r\n150 go\r\n226 ok\r\n"
        "227 (10,0,0,2,156,67)\r\n200 I\r\n213 5\r\n150 go\r\n226 ok\r\n"
        "227 (10,0,0,2,156,68)\r\n150 go\r\n426 aborted\r\n"
        "227 (10,0,0,2,156,69)\r\n150 go\r\n226 ok\r\n"
        "227 (10,0,0,2,156,68)\r\n150 go\r\n");
    ASSERT_EQ(s.transfers.size(), 6u);
    const ftp_damage expected[] = {ftp_damage::short_of_size, ftp_damage::gap,
                                   ftp_damage::over_size,     ftp_damage::failed,
                                   ftp_damage::no_data_connection, ftp_damage::no_data_connection};
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(s.transfers[i].damage, expected[i]) << s.transfers[i].plan.argument;
    // The hole stays a hole in the bytes as sent; the conversion stops
    // before it, since the line ends it held are not known.
    const ftp_transfer_record &holed = s.transfers[1];
    EXPECT_EQ(holed.hole_bytes, 100u);
    ASSERT_EQ(holed.objects.size(), 2u);
    EXPECT_EQ(read_file(holed.objects[1].file.name), "ab\ncd\n");
    EXPECT_EQ(holed.converted_bytes, 6u);
}

TEST_F(session_carving, a_port_used_again_pairs_in_order_of_time) {
    // Active mode with one PORT for two transfers: the server connects
    // twice to the same client port.
    data_flow(server, 20, client, 6000, 5, 1, "second", "second");
    data_flow(server, 20, client, 6000, 2, 2, "first", "first");
    const ftp_session s = carve("PORT 10,0,0,1,23,112\r\nTYPE I\r\nRETR one\r\nRETR two\r\n",
                                "220 hi\r\n200 ok\r\n200 I\r\n150 go\r\n226 ok\r\n150 go\r\n226 ok\r\n");
    ASSERT_EQ(s.transfers.size(), 2u);
    ASSERT_EQ(s.transfers[0].objects.size(), 1u);
    ASSERT_EQ(s.transfers[1].objects.size(), 1u);
    EXPECT_EQ(read_file(s.transfers[0].objects[0].file.name), "first");
    EXPECT_EQ(read_file(s.transfers[1].objects[0].file.name), "second");
}

TEST_F(session_carving, hostile_names_stay_in_the_directory_and_fit_in_it) {
    data_flow(server, 40000, client, 5000, 2, 1, "flow", "x");
    data_flow(server, 40001, client, 5001, 3, 2, "long", "y");
    // 300 bytes of two-byte characters: more than a file name holds.
    std::string long_name;
    for (int i = 0; i < 150; i++) long_name += "\xc3\xa9";
    const ftp_session s = carve("EPSV\r\nTYPE I\r\nRETR ../../..\r\nEPSV\r\nTYPE A\r\nRETR " + long_name + "\r\n",
                                "220 hi\r\n229 (|||40000|)\r\n200 I\r\n150 go\r\n226 ok\r\n"
                                "229 (|||40001|)\r\n200 A\r\n150 go\r\n226 ok\r\n");
    ASSERT_EQ(s.transfers.size(), 2u);
    ASSERT_EQ(s.transfers[0].objects.size(), 1u);
    EXPECT_EQ(s.transfers[0].objects[0].file.name, dir.file("flow") + "-FTP-._");
    ASSERT_EQ(s.transfers[1].objects.size(), 2u);
    for (const carved_object &object : s.transfers[1].objects) {
        EXPECT_TRUE(object.file.opened) << object.file.name;
        const std::string name = object.file.name.substr(dir.path().size() + 1);
        EXPECT_LE(name.size(), 255u);
        EXPECT_GE(name.size(), 254u);  // cut between characters
        EXPECT_EQ(object.file.served_name, safe_file_name(long_name));  // the record keeps all it can
    }
    EXPECT_EQ(s.transfers[1].damage, ftp_damage::none);
    // The control's two files, the flows and their three objects.
    EXPECT_EQ(list_dir(dir.path()).size(), 7u);
}

}  // namespace
