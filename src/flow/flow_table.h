// The table of open flows, by key. The flows are chained through a pointer
// of their own, so a flow costs the table that pointer and its share of
// the bucket array (8 to 16 bytes), not a node of its own with a copy of
// its key: a scan or a SYN flood fills the table with millions of flows
// that never carry a byte, and their cost is the run's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/keyed_hash.h"
#include "flow/open_flows.h"

class flow_addr;
class tcpip;

class flow_table : public open_flows {
public:
    flow_table();
    // A table bucketing on a chosen key, for tests; a run draws its own.
    explicit flow_table(const siphash_key &key_);

    // The flow on this key, or null.
    tcpip *find(const flow_addr &key) const;
    // Adds a flow whose key is in no flow of the table; the table does not
    // own it.
    void insert(tcpip *flow);
    // Takes the flow out; nothing happens when it is not in the table.
    void erase(tcpip *flow);
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Every flow, in the order the flows were created (by their ids):
    // whatever the hash does, two runs on one input see them alike.
    std::vector<tcpip *> in_creation_order() const;
    // The flows on the longest chain: how evenly the keys spread.
    size_t longest_chain() const;

    flow_output *open_output(const flow_addr &key) const override;
    std::string written_file_of(const flow_addr &key) const override;
    bool has_open_flow(const flow_addr &key) const override { return find(key) != nullptr; }
    const flow *open_flow_facts(const flow_addr &key) const override;

private:
    flow_table(const flow_table &) = delete;
    flow_table &operator=(const flow_table &) = delete;

    size_t bucket_of(const flow_addr &key) const;
    void link_at_head(tcpip *flow);  // into the chain of its bucket
    void grow();

    siphash_key key;
    std::vector<tcpip *> buckets;  // heads of the chains; a power of two of them
    size_t count = 0;
};
