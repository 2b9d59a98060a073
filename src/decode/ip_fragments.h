// IPv4 and IPv6 fragment reassembly (RFC 791, RFC 8200), bounded in memory
// and in capture time. Overlapping pieces drop the whole datagram, as Linux
// does (RFC 5722); exact duplicates are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "decode/decode_settings.h"
#include "decode/drop_counters.h"

// One piece as the IP decoder found it.
struct fragment_piece {
    const uint8_t *data = nullptr;  // the piece's payload bytes
    uint32_t length = 0;
    uint8_t src[16] = {};  // addresses as in ipaddr
    uint8_t dst[16] = {};
    uint16_t family = 0;   // 2 for IPv4, 23 for IPv6
    uint8_t protocol = 0;  // IPv4 protocol, or the fragment header's next header
    uint32_t id = 0;       // identification: 16 bits in IPv4, 32 in IPv6
    uint32_t offset = 0;   // bytes from the start of the fragmentable part
    bool more = false;     // the MF / M flag
    bool cut = false;      // the capture holds less than the header says
    // The IPv4 header, or the IPv6 header and the extensions before the
    // fragment header: what bounds the reassembled length.
    uint32_t header_bytes = 0;
};

// A datagram's identity: addresses, identification and, for IPv4, the
// protocol (RFC 791); IPv6 leaves the next header out (RFC 8200 4.5).
struct fragment_key {
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    uint32_t id = 0;
    uint16_t family = 0;
    uint8_t protocol = 0;  // IPv4 only; 0 for IPv6

    bool operator==(const fragment_key &other) const;
};

// Keyed SipHash with a key drawn per table: identifications are chosen by
// whoever sent the packets, and must not be able to pile every datagram
// into one bucket of the index.
struct fragment_key_hash {
    siphash_key key = random_siphash_key();
    size_t operator()(const fragment_key &fragment) const;
};

enum class fragment_outcome {
    pending,   // kept until the rest arrives
    complete,  // the whole payload is ready
    dropped,   // this piece, or its whole datagram, is dropped: see reason
};

struct fragment_result {
    fragment_outcome outcome = fragment_outcome::pending;
    drop_reason reason = drop_reason::fragment_malformed;  // for dropped
    uint8_t protocol = 0;  // of a complete payload: IPv4 protocol, or the first piece's next header
};

class ip_fragments {
public:
    static constexpr size_t default_memory_cap_bytes = default_fragment_memory_cap_bytes;
    static constexpr int64_t timeout_seconds = 30;  // as Linux's ipfrag_time

    explicit ip_fragments(size_t memory_cap_bytes_ = default_memory_cap_bytes) : memory_cap_bytes(memory_cap_bytes_) {}

    size_t memory_cap_bytes;  // bound on the bytes held for incomplete datagrams

    // Takes one piece seen at capture second now. When it completes its
    // datagram, the payload is moved into whole, which the caller owns from
    // then on. Datagrams evicted for the cap are counted in drops; the
    // result's reason names what befell this piece (the caller counts it).
    fragment_result add(const fragment_piece &piece, int64_t now, drop_counters &drops, std::vector<uint8_t> &whole);
    // Drops, as timed out, every datagram older than the timeout at now.
    void expire(int64_t now, drop_counters &drops);
    // At the end of the input: every incomplete datagram is dropped.
    void drop_all(drop_counters &drops);

    bool empty() const { return by_age.empty(); }
    size_t pending() const { return by_age.size(); }
    size_t memory_bytes() const { return used_bytes; }

private:
    struct piece_range {
        uint32_t begin;  // byte offset in the fragmentable part
        uint32_t end;    // one past the last byte
    };
    struct datagram {
        fragment_key key;
        int64_t first_seen = 0;           // capture second of its first piece
        std::vector<uint8_t> bytes;       // the payload as far as pieces reached
        std::vector<piece_range> pieces;  // received, sorted by begin, disjoint
        uint32_t covered = 0;             // bytes received
        uint32_t total = 0;               // payload length, once the last piece came
        bool have_last = false;
        uint8_t protocol = 0;  // from the piece at offset 0
        size_t charged = 0;    // bytes counted against the cap
    };
    typedef std::list<datagram>::iterator datagram_ref;

    fragment_result place(datagram_ref d, const fragment_piece &piece, drop_counters &drops,
                          std::vector<uint8_t> &whole);
    bool make_room(datagram_ref keep, size_t wanted_bytes, drop_counters &drops);
    void recharge(datagram_ref d);
    void forget(datagram_ref d);

    std::list<datagram> by_age;  // oldest first
    std::unordered_map<fragment_key, datagram_ref, fragment_key_hash> index;
    size_t used_bytes = 0;
};
