// Flow identity: the key of one direction of one connection, the flow
// with its identity and statistics, and the file name it gets.
#pragma once

#include <cstdint>
#include <string>

#include "base/capture_time.h"
#include "base/keyed_hash.h"
#include "decode/ip_address.h"

typedef uint32_t tcp_seq;

// One direction of one connection: the flow table's key.
class flow_addr {
public:
    ipaddr src;
    ipaddr dst;
    uint16_t sport = 0;   // host byte order
    uint16_t dport = 0;   // host byte order
    uint16_t family = 0;  // family_ipv4 or family_ipv6

    flow_addr() {}
    flow_addr(const ipaddr &s, const ipaddr &d, uint16_t sp, uint16_t dp, uint16_t f)
        : src(s), dst(d), sport(sp), dport(dp), family(f) {}
    flow_addr(const flow_addr &other) = default;
    flow_addr &operator=(const flow_addr &other) = default;

    uint64_t hash() const;
    bool operator==(const flow_addr &other) const;
};

// The flow table's buckets come from a keyed hash of the whole key, not
// from hash(): the 32 bits of hash() are an XOR fold whose collisions anyone
// can choose, and a capture of such keys put every flow in one bucket.
// The key of the connection's other direction.
flow_addr reversed(const flow_addr &key);

struct flow_addr_hash {
    siphash_key key = flow_table_key();  // this run's, unless a test picks one

    flow_addr_hash() {}
    explicit flow_addr_hash(const siphash_key &key_) : key(key_) {}
    size_t operator()(const flow_addr &flow_key) const;
};
struct flow_addr_key_eq {
    bool operator()(const flow_addr &a, const flow_addr &b) const { return a == b; }
};

// Why a flow ended, in the order ends at one segment are made: idle flows
// first, then the ends the segment itself makes; the ends of the run's end
// after all.
enum class end_cause : uint8_t {
    idle,        // no segment for longer than the idle timeout (-I)
    segment,     // its FIN, or a new connection on its key
    end_of_run,  // still open when the inputs ended
};

// A flow key with its identity and statistics.
class flow : public flow_addr {
public:
    static const int32_t NO_VLAN = no_vlan;

    uint64_t id = 0;                             // serial number within the run, from 0
    int32_t vlan = NO_VLAN;                      // 802.1Q tag control field, or NO_VLAN
    end_cause ended_by = end_cause::end_of_run;  // beside vlan, in its padding
    capture_time tstart;                         // capture time of the first segment
    capture_time tlast;                          // capture time of the latest segment
    uint64_t packet_count = 0;                   // segments seen
    uint64_t connection_count = 0;               // earlier connections on the same key in this run
    bool fin_seen = false;                       // a segment of this direction carried FIN
    bool rst_seen = false;                       // a segment of this direction carried RST
    bool syn_seen = false;                       // a segment carried SYN without ACK: this side opened
    bool syn_ack_seen = false;                   // a segment carried SYN and ACK: this side answered an open
    // Segments are numbered as the decoders hand them on, from 1, also
    // those another shard keeps, so every shard numbers them alike: these
    // place the flow's end among the ends of a single run.
    uint64_t first_segment = 0;  // the segment that created the flow
    uint64_t last_segment = 0;   // its latest segment
    uint64_t end_segment = 0;    // the segment at which it ended; the last one at the run's end

    flow() {}
    flow(const flow_addr &key, int32_t vlan_, const capture_time &tstart_, const capture_time &tlast_, uint64_t id_,
         uint64_t connection_count_)
        : flow_addr(key), id(id_), vlan(vlan_), tstart(tstart_), tlast(tlast_), connection_count(connection_count_) {}
};

// The identity of the flow file a key's connection number gets: equal for
// equal file names, so the run can tell a file it has already created.
uint64_t file_identity(const flow_addr &key, int32_t vlan, uint64_t connection_count);
