#include "flow/connection_sides.h"

#include <algorithm>

#include "base/keyed_hash.h"
#include "flow/community_id.h"

namespace {

// Published, not secret: the uid must be the same in every run.
const siphash_key uid_key{0x62726973616e6421ULL, 0x636f6e6e2d756964ULL};
const char base62_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const int uid_digits = 11;  // 62^11 > 2^64: every hash has a text of its own

void append_le64(std::string &out, uint64_t value) {
    for (int i = 0; i < 8; i++) out += char(value >> (8 * i) & 0xff);
}

// A lone flow that only answered an open is the server's direction.
bool lone_flow_is_client(const flow &f) { return f.syn_seen || !f.syn_ack_seen; }

}  // namespace

std::string base62_id(char prefix, const std::string &hashed) {
    uint64_t value = siphash24(uid_key, reinterpret_cast<const uint8_t *>(hashed.data()), hashed.size());
    std::string id(uid_digits + 1, '0');
    id[0] = prefix;
    for (int i = uid_digits; i >= 1; i--) {
        id[size_t(i)] = base62_digits[value % 62];
        value /= 62;
    }
    return id;
}

std::string connection_uid(const std::string &community_id, const capture_time &start, uint64_t first_segment) {
    std::string hashed = community_id;
    append_le64(hashed, uint64_t(start.seconds));
    append_le64(hashed, start.nanoseconds);
    append_le64(hashed, first_segment);
    return base62_id('C', hashed);
}

bool is_client_side(const flow &a, const flow &b) {
    if (a.syn_seen != b.syn_seen) return a.syn_seen;
    if (a.syn_ack_seen != b.syn_ack_seen) return b.syn_ack_seen;
    return a.first_segment <= b.first_segment;
}

connection_place connection_sides::at_end(const flow &ended, uint16_t community_id_seed) {
    const flow_addr other_key = reversed(ended);
    auto earlier = waiting_for_other.find(other_key);
    if (earlier != waiting_for_other.end()) {
        connection_place place = earlier->second;
        waiting_for_other.erase(earlier);
        place.from_client = !place.from_client;
        place.pairing = connection_pairing::second_of_two;
        return place;
    }
    connection_place place;
    const std::string id = community_id(ended, community_id_seed);
    const flow *other = open.open_flow_facts(other_key);
    // An earlier connection on this key still waits for that open flow,
    // which can complete only one of them: this one stands alone.
    if (!other || waiting_for_other.count(ended)) {
        place.start = ended.tstart;
        place.uid = connection_uid(id, place.start, ended.first_segment);
        place.from_client = lone_flow_is_client(ended);
        return place;
    }
    const bool ours_first = ended.first_segment <= other->first_segment;
    place.start = ours_first ? ended.tstart : other->tstart;
    place.uid = connection_uid(id, place.start, std::min(ended.first_segment, other->first_segment));
    place.from_client = is_client_side(ended, *other);
    place.pairing = connection_pairing::first_of_two;
    waiting_for_other[ended] = place;
    return place;
}
