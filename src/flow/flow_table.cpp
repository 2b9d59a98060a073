// Chained hashing through the flows themselves, on the run's secret key:
// the chains stay short whatever keys a capture brings.
#include "flow/flow_table.h"

#include <algorithm>

#include "flow/tcpip.h"

static const size_t first_bucket_count = 64;

flow_table::flow_table() : key(flow_table_key()), buckets(first_bucket_count, nullptr) {}

flow_table::flow_table(const siphash_key &key_) : key(key_), buckets(first_bucket_count, nullptr) {}

size_t flow_table::bucket_of(const flow_addr &flow_key) const {
    return flow_addr_hash(key)(flow_key) & (buckets.size() - 1);
}

tcpip *flow_table::find(const flow_addr &flow_key) const {
    for (tcpip *flow = buckets[bucket_of(flow_key)]; flow; flow = flow->table_next)
        if (flow->myflow == flow_key) return flow;
    return nullptr;
}

void flow_table::insert(tcpip *flow) {
    if (count >= buckets.size()) grow();  // at most one flow per bucket on average
    link_at_head(flow);
    count++;
}

void flow_table::link_at_head(tcpip *flow) {
    tcpip *&head = buckets[bucket_of(flow->myflow)];
    flow->table_next = head;
    head = flow;
}

void flow_table::erase(tcpip *flow) {
    for (tcpip **link = &buckets[bucket_of(flow->myflow)]; *link; link = &(*link)->table_next) {
        if (*link != flow) continue;
        *link = flow->table_next;
        flow->table_next = nullptr;
        count--;
        return;
    }
}

void flow_table::grow() {
    std::vector<tcpip *> old(buckets.size() * 2, nullptr);
    old.swap(buckets);
    for (tcpip *chain : old) {
        while (chain) {
            tcpip *next = chain->table_next;
            link_at_head(chain);
            chain = next;
        }
    }
}

std::vector<tcpip *> flow_table::in_creation_order() const {
    std::vector<tcpip *> flows;
    flows.reserve(count);
    for (tcpip *chain : buckets)
        for (tcpip *flow = chain; flow; flow = flow->table_next) flows.push_back(flow);
    std::sort(flows.begin(), flows.end(), [](const tcpip *a, const tcpip *b) { return a->myflow.id < b->myflow.id; });
    return flows;
}

size_t flow_table::longest_chain() const {
    size_t longest = 0;
    for (tcpip *chain : buckets) {
        size_t length = 0;
        for (tcpip *flow = chain; flow; flow = flow->table_next) length++;
        longest = std::max(longest, length);
    }
    return longest;
}

flow_output *flow_table::open_output(const flow_addr &key) const {
    tcpip *open_flow = find(key);
    if (!open_flow || !open_flow->output || !open_flow->output->file.requested) return nullptr;
    return open_flow->output.get();
}

const flow *flow_table::open_flow_facts(const flow_addr &key) const {
    tcpip *open_flow = find(key);
    return open_flow ? &open_flow->myflow : nullptr;
}

std::string flow_table::written_file_of(const flow_addr &key) const {
    flow_output *output = open_output(key);
    if (!output) return "";
    find(key)->context.ring.wait_written(output->file);
    return output->file.created ? output->flow_pathname : "";
}
