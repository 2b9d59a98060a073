// The other direction's file for the stages that read both: a kept file of
// an ended flow first, else the open flow's, and at most one kept per open
// flow.
#include "flow/opposite_flow_files.h"

#include <gtest/gtest.h>

#include "tcp_feed.h"

namespace {

class opposite_files : public ::testing::Test, public demux_fixture {};

TEST_F(opposite_files, a_kept_file_comes_first_and_is_given_up) {
    opposite_flow_files files(demux.flow_map);
    tcp_conversation c(demux, 46000);
    c.client_sends(1, TH_ACK, "to the server");
    c.server_sends(1, TH_ACK, "to the client");
    // The server's direction ended while the client's still runs: kept.
    files.ended(c.server_key(), "kept-server-file", true);
    EXPECT_EQ(files.kept(), 1u);
    EXPECT_EQ(files.take(c.client_key()), "kept-server-file");
    EXPECT_EQ(files.kept(), 0u);
    // Nothing kept now: the open flow's file, its writes done.
    EXPECT_EQ(files.take(c.client_key()), c.server_file());
    EXPECT_EQ(read_file(files.take(c.server_key())), "to the server");
}

TEST_F(opposite_files, nothing_is_kept_without_an_open_other_direction_or_once_it_ends) {
    opposite_flow_files files(demux.flow_map);
    tcp_conversation c(demux, 46010);
    c.client_sends(1, TH_ACK, "alone");
    files.ended(c.client_key(), "client-file", true);
    EXPECT_EQ(files.kept(), 0u);  // no server direction to keep it for
    c.server_sends(1, TH_ACK, "late");
    files.ended(c.client_key(), "client-file", false);
    EXPECT_EQ(files.kept(), 0u);  // not asked to
    files.ended(c.client_key(), "client-file", true);
    EXPECT_EQ(files.kept(), 1u);
    files.ended(c.server_key(), "server-file", false);  // the other ended: the kept one goes
    EXPECT_EQ(files.kept(), 0u);
    EXPECT_EQ(files.take(c.server_key()), c.client_file());
}

TEST(opposite_key, reversing_swaps_addresses_and_ports) {
    flow_addr key(ipv4_address(10, 0, 0, 1), ipv4_address(10, 0, 0, 2), 1234, 80, family_ipv4);
    flow_addr back = reversed(key);
    EXPECT_TRUE(back.src == key.dst && back.dst == key.src);
    EXPECT_EQ(back.sport, 80);
    EXPECT_EQ(back.dport, 1234);
    EXPECT_TRUE(flow_addr_key_eq()(reversed(back), key));
}

}  // namespace
