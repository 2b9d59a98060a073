// Which side of its connection a flow is, and whether its record is the
// connection's first, second or only one: decided at each flow's end, on
// the reading thread in reading order, so that every thread count and every
// shard decides alike, whenever the records are written later.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/capture_time.h"
#include "flow/flow.h"
#include "flow/open_flows.h"

enum class connection_pairing : uint8_t {
    alone,          // no other direction runs or waits: this record makes the connection's
    first_of_two,   // the other direction still runs: its record completes the connection
    second_of_two,  // the other direction ended before: this record completes it
};

// A flow's place in its connection, as its record carries it.
struct connection_place {
    std::string uid;          // 'C' and base62, the same for both directions
    bool from_client = true;  // this direction is the client's
    connection_pairing pairing = connection_pairing::alone;
    capture_time start;  // the connection's first segment's time, of either direction
};

// prefix and 11 base62 digits of a hash of hashed under a fixed key: the
// form of Zeek's ids ("C..." for a connection, "F..." for a file).
std::string base62_id(char prefix, const std::string &hashed);
// The connection's id in the logs: the Community ID (both directions'),
// the time and number of its first segment, hashed under a fixed key so
// that a rerun, a shard or another thread count gives the same text.
std::string connection_uid(const std::string &community_id, const capture_time &start, uint64_t first_segment);
// Whether a is the client of the connection of a and its other direction
// b: the side that sent the SYN, else the side that did not send the
// SYN/ACK, else the first to send.
bool is_client_side(const flow &a, const flow &b);

class connection_sides {
public:
    explicit connection_sides(const open_flows &open_) : open(open_) {}
    // The place of ended, told once per flow at its end, in reading order.
    connection_place at_end(const flow &ended, uint16_t community_id_seed);
    // Flows that ended while their other direction still runs: at most one
    // per open flow.
    size_t waiting() const { return waiting_for_other.size(); }

private:
    connection_sides(const connection_sides &) = delete;
    connection_sides &operator=(const connection_sides &) = delete;

    const open_flows &open;
    // By the key of the direction that ended first.
    std::unordered_map<flow_addr, connection_place, flow_addr_hash, flow_addr_key_eq> waiting_for_other;
};
