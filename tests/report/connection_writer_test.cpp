// Connection records from the directions' records: the first half waits
// for the second and no longer, a lone flow is its connection at once, a
// half whose other never came is written at the end and says so, and the
// TLS and HTTP facts of both directions are joined.
#include "report/connection_writer.h"

#include <gtest/gtest.h>

#include "report/flow_record.h"
#include "report/json_lines.h"
#include "report/json_text.h"
#include "tcp_feed.h"
#include "test_util.h"

namespace {

flow_record direction(bool from_client, connection_pairing pairing, const std::string &uid) {
    const ipaddr client = ipv4_address(10, 0, 0, 1), server = ipv4_address(10, 0, 0, 2);
    flow_record record;
    record.facts = flow(from_client ? flow_addr(client, server, 40000, 443, family_ipv4)
                                    : flow_addr(server, client, 443, 40000, family_ipv4),
                        flow::NO_VLAN, capture_time{1000, from_client ? 0u : 500u}, capture_time{1002, 0}, 0, 0);
    record.facts.packet_count = from_client ? 5 : 7;
    record.facts.syn_seen = from_client;
    record.facts.syn_ack_seen = !from_client;
    record.facts.fin_seen = true;
    record.has_size = true;
    record.filesize = from_client ? 100 : 2000;
    record.filename = from_client ? "out/client-file" : "out/server-file";
    record.community_id = "1:jFryvin7b0RtSlPCZ3QhbbsOrZc=";
    record.connection.uid = uid;
    record.connection.from_client = from_client;
    record.connection.pairing = pairing;
    record.connection.start = capture_time{1000, 0};
    return record;
}

class connection_lines : public ::testing::Test {
protected:
    scratch_dir dir;
    json_lines lines{dir.file("lines.json")};
    connection_reports reports{&lines, nullptr};

    void write(const flow_record &record) {
        connection_record_writer writer(reports, record);
        write_whole_record(writer, record);
    }
    std::vector<std::string> written() {
        std::vector<std::string> out;
        std::string text = read_file(dir.file("lines.json"));
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }
};

TEST_F(connection_lines, the_second_half_completes_the_connection) {
    write(direction(false, connection_pairing::first_of_two, "CAAAAAAAAAAA"));
    EXPECT_EQ(reports.waiting(), 1u);
    EXPECT_TRUE(written().empty());
    write(direction(true, connection_pairing::second_of_two, "CAAAAAAAAAAA"));
    EXPECT_EQ(reports.waiting(), 0u);
    ASSERT_EQ(written().size(), 1u);
    const std::string line = written()[0];
    EXPECT_NE(line.find("\"event\":{\"kind\":\"event\",\"category\":[\"network\"],\"type\":[\"connection\"],"
                        "\"start\":\"1970-01-01T00:16:40.000000Z\",\"end\":\"1970-01-01T00:16:42.000000Z\","
                        "\"duration\":2000000000}"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"source\":{\"ip\":\"10.0.0.1\",\"port\":40000,\"bytes\":100,\"packets\":5},"
                        "\"destination\":{\"ip\":\"10.0.0.2\",\"port\":443,\"bytes\":2000,\"packets\":7}"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"network\":{\"transport\":\"tcp\",\"type\":\"ipv4\",\"bytes\":2100,\"packets\":12,"),
              std::string::npos);
    EXPECT_NE(line.find("\"brisand\":{\"kind\":\"connection\",\"uid\":\"CAAAAAAAAAAA\",\"conn_state\":\"SF\","
                        "\"history\":\"ShDdFf\",\"source\":{\"seen\":true,\"file\":{\"path\":\"out/client-file\"}"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"destination\":{\"seen\":true,\"file\":{\"path\":\"out/server-file\"}"), std::string::npos);
    EXPECT_EQ(line.find("\"ecs\":{\"version\":\"" + std::string(ecs_version) + "\"}"), 44u);
}

TEST_F(connection_lines, a_lone_direction_is_its_connection_at_once) {
    write(direction(true, connection_pairing::alone, "CBBBBBBBBBBB"));
    EXPECT_EQ(reports.waiting(), 0u);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_NE(written()[0].find("\"destination\":{\"seen\":false}"), std::string::npos) << written()[0];
    EXPECT_NE(written()[0].find("\"conn_state\":\"SH\""), std::string::npos);
}

TEST_F(connection_lines, a_half_left_waiting_is_written_at_the_end_as_unpaired) {
    write(direction(true, connection_pairing::first_of_two, "CCCCCCCCCCCC"));
    EXPECT_TRUE(written().empty());
    reports.finish();
    ASSERT_EQ(written().size(), 1u);
    EXPECT_NE(written()[0].find("\"unpaired\":true"), std::string::npos);
    EXPECT_EQ(reports.waiting(), 0u);
}

TEST_F(connection_lines, tls_facts_of_both_hellos_are_joined) {
    flow_record client = direction(true, connection_pairing::first_of_two, "CDDDDDDDDDDD");
    client.tls.seen = true;
    client.tls.handshake.client_hello_seen = true;
    client.tls.handshake.server_name = "example.test";
    client.tls.handshake.ja3.md5 = "0149f47eabf9a20d0893e2a44e5a6323";
    flow_record server = direction(false, connection_pairing::second_of_two, "CDDDDDDDDDDD");
    server.tls.seen = true;
    server.tls.handshake.server_hello_seen = true;
    server.tls.handshake.version = 0x0304;
    server.tls.handshake.cipher_suite = 0x1302;
    server.tls.handshake.ja3s.md5 = "15af977ce25de452b96affa2addb1036";
    write(client);
    write(server);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_NE(written()[0].find("\"tls\":{\"version\":\"1.3\",\"version_protocol\":\"tls\",\"cipher\":"
                                "\"TLS_AES_256_GCM_SHA384\",\"client\":{\"server_name\":\"example.test\",\"ja3\":"
                                "\"0149f47eabf9a20d0893e2a44e5a6323\"},\"server\":{\"ja3s\":"
                                "\"15af977ce25de452b96affa2addb1036\"},\"resumed\":false,\"established\":true}"),
              std::string::npos)
        << written()[0];
    EXPECT_NE(written()[0].find("\"service\":\"ssl\""), std::string::npos);
}

}  // namespace
