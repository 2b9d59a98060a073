// The table of open flows: every flow found on its key through growth and
// removals anywhere in a chain, and the creation order that clearing the
// table relies on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "flow/flow_table.h"
#include "tcp_feed.h"

namespace {

struct table_fixture : public ::testing::Test {
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    std::vector<std::unique_ptr<tcpip>> flows;

    table_fixture() { demux.settings.output_enabled = false; }

    // Flows on distinct keys: two address pairs, many ports, both families.
    void make_flows(size_t count) {
        for (size_t i = 0; i < count; i++) {
            flow_addr key(ipv4_address(10, 0, uint8_t(i >> 16), uint8_t(i >> 8)), ipv4_address(10, 1, 0, 1),
                          uint16_t(i), 80, i % 3 ? family_ipv4 : family_ipv6);
            flows.emplace_back(new tcpip(demux.context, flow(key, flow::NO_VLAN, {}, {}, i, 0), 0));
        }
    }
};

TEST_F(table_fixture, finds_every_flow_through_growth_and_removals) {
    siphash_key chosen;
    chosen.k0 = 7;
    flow_table table(chosen);
    make_flows(20000);
    for (const std::unique_ptr<tcpip> &f : flows) table.insert(f.get());
    ASSERT_EQ(table.size(), flows.size());
    EXPECT_LE(table.longest_chain(), 12u);

    // Every third flow goes: heads, middles and tails of chains alike.
    for (size_t i = 0; i < flows.size(); i += 3) table.erase(flows[i].get());
    table.erase(flows[0].get());  // not in the table any more: nothing happens
    size_t kept = 0;
    for (size_t i = 0; i < flows.size(); i++) {
        tcpip *found = table.find(flows[i]->myflow);
        if (i % 3 == 0) {
            EXPECT_EQ(found, nullptr) << i;
            EXPECT_EQ(flows[i]->table_next, nullptr) << i;
        } else {
            EXPECT_EQ(found, flows[i].get()) << i;
            kept++;
        }
    }
    EXPECT_EQ(table.size(), kept);

    // The reversed direction is another key.
    const flow_addr &key = flows[1]->myflow;
    EXPECT_EQ(table.find(flow_addr(key.dst, key.src, key.dport, key.sport, key.family)), nullptr);
}

TEST_F(table_fixture, lists_the_flows_by_id_whatever_order_they_came_in) {
    flow_table table;
    make_flows(300);
    for (size_t i = flows.size(); i-- > 0;) table.insert(flows[i].get());
    table.erase(flows[5].get());
    std::vector<tcpip *> listed = table.in_creation_order();
    ASSERT_EQ(listed.size(), flows.size() - 1);
    for (size_t i = 0; i < listed.size(); i++) EXPECT_EQ(listed[i]->myflow.id, i < 5 ? i : i + 1);
    EXPECT_TRUE(flow_table().in_creation_order().empty());
}

}  // namespace
