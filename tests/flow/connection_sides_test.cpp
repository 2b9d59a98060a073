// Each flow's side of its connection and which record completes the
// connection, decided at the flows' ends; the uid both directions share.
#include "flow/connection_sides.h"

#include <gtest/gtest.h>

#include <map>

#include "flow/community_id.h"
#include "tcp_feed.h"

namespace {

// The flows still open, by key, as the flow table would answer.
class open_table : public open_flows {
public:
    std::map<std::pair<uint16_t, uint16_t>, flow> flows;  // by source and destination port
    flow_output *open_output(const flow_addr &) const override { return nullptr; }
    std::string written_file_of(const flow_addr &) const override { return ""; }
    bool has_open_flow(const flow_addr &key) const override { return open_flow_facts(key) != nullptr; }
    const flow *open_flow_facts(const flow_addr &key) const override {
        auto found = flows.find({key.sport, key.dport});
        return found == flows.end() ? nullptr : &found->second;
    }
};

const ipaddr client_ip = ipv4_address(10, 0, 0, 1), server_ip = ipv4_address(10, 0, 0, 2);

flow direction(bool from_client, uint64_t first_segment, int64_t start_seconds) {
    flow f(from_client ? flow_addr(client_ip, server_ip, 40000, 80, family_ipv4)
                       : flow_addr(server_ip, client_ip, 80, 40000, family_ipv4),
           flow::NO_VLAN, capture_time{start_seconds, 0}, capture_time{start_seconds + 5, 0}, first_segment, 0);
    f.first_segment = first_segment;
    return f;
}

TEST(connection_sides, the_first_to_end_waits_and_the_second_completes) {
    open_table open;
    connection_sides sides(open);
    flow client = direction(true, 1, 100), server = direction(false, 2, 101);
    client.syn_seen = true;
    server.syn_ack_seen = true;
    // The server's direction ends first, the client's still open: it is
    // still the server's side.
    open.flows[{40000, 80}] = client;
    connection_place first = sides.at_end(server, 0);
    EXPECT_EQ(first.pairing, connection_pairing::first_of_two);
    EXPECT_FALSE(first.from_client);
    EXPECT_EQ(sides.waiting(), 1u);
    open.flows.clear();
    connection_place second = sides.at_end(client, 0);
    EXPECT_EQ(second.pairing, connection_pairing::second_of_two);
    EXPECT_TRUE(second.from_client);
    EXPECT_EQ(second.uid, first.uid);
    EXPECT_EQ(second.start.seconds, 100);  // the connection's first segment, of either direction
    EXPECT_EQ(sides.waiting(), 0u);
    EXPECT_EQ(first.uid, connection_uid(community_id(client, 0), capture_time{100, 0}, 1));
}

TEST(connection_sides, a_flow_without_its_other_direction_stands_alone) {
    const struct {
        const char *name;
        bool syn, syn_ack, from_client;
    } cases[] = {
        {"a SYN: the client", true, false, true},
        {"a SYN/ACK only: the server's answer", false, true, false},
        {"neither: the first sender", false, false, true},
    };
    for (const auto &c : cases) {
        open_table open;
        connection_sides sides(open);
        flow f = direction(false, 7, 50);
        f.syn_seen = c.syn;
        f.syn_ack_seen = c.syn_ack;
        connection_place place = sides.at_end(f, 0);
        EXPECT_EQ(place.pairing, connection_pairing::alone) << c.name;
        EXPECT_EQ(place.from_client, c.from_client) << c.name;
        EXPECT_EQ(sides.waiting(), 0u) << c.name;
    }
}

TEST(connection_sides, the_client_is_the_syns_sender_else_the_first_sender) {
    const struct {
        const char *name;
        bool a_syn, a_syn_ack, b_syn, b_syn_ack;
        uint64_t a_first, b_first;
        bool a_is_client;
    } cases[] = {
        {"a sent the SYN though b came first", true, false, false, true, 9, 3, true},
        {"b answered with SYN/ACK, a's SYN lost", false, false, false, true, 9, 3, true},
        {"no handshake: the earlier first segment", false, false, false, false, 3, 9, true},
        {"no handshake, b first", false, false, false, false, 9, 3, false},
        {"both sent SYN: the earlier", true, false, true, false, 4, 5, true},
    };
    for (const auto &c : cases) {
        flow a = direction(true, c.a_first, 1), b = direction(false, c.b_first, 1);
        a.syn_seen = c.a_syn;
        a.syn_ack_seen = c.a_syn_ack;
        b.syn_seen = c.b_syn;
        b.syn_ack_seen = c.b_syn_ack;
        EXPECT_EQ(is_client_side(a, b), c.a_is_client) << c.name;
        EXPECT_EQ(is_client_side(b, a), !c.a_is_client) << c.name;
    }
}

// An earlier connection on the key still waits for the open flow, which
// can complete only one of them: the later one stands alone.
TEST(connection_sides, a_second_connection_on_a_waiting_key_stands_alone) {
    open_table open;
    connection_sides sides(open);
    open.flows[{80, 40000}] = direction(false, 2, 10);
    connection_place earlier = sides.at_end(direction(true, 1, 10), 0);
    connection_place later = sides.at_end(direction(true, 30, 20), 0);
    EXPECT_EQ(earlier.pairing, connection_pairing::first_of_two);
    EXPECT_EQ(later.pairing, connection_pairing::alone);
    EXPECT_NE(later.uid, earlier.uid);
    open.flows.clear();
    EXPECT_EQ(sides.at_end(direction(false, 2, 10), 0).uid, earlier.uid);
}

TEST(connection_uid, stable_zeek_shaped_and_apart_for_each_input) {
    const std::string id = "1:jso2sbSVQoJHf9k1NLlJVJVEqaM=";
    const std::string uid = connection_uid(id, capture_time{1797841264, 274638000}, 12);
    EXPECT_EQ(uid.size(), 12u);
    EXPECT_EQ(uid[0], 'C');
    EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 1),
              std::string::npos);
    EXPECT_EQ(connection_uid(id, capture_time{1797841264, 274638000}, 12), uid);
    EXPECT_NE(connection_uid(id, capture_time{1797841264, 274638001}, 12), uid);
    EXPECT_NE(connection_uid(id, capture_time{1797841264, 274638000}, 13), uid);
    EXPECT_NE(connection_uid("1:other", capture_time{1797841264, 274638000}, 12), uid);
    EXPECT_EQ(base62_id('F', "x")[0], 'F');
}

}  // namespace
