// Fragment reassembly: one buffer per incomplete datagram, allocated only
// for fragments, every byte of it counted against the memory cap.
#include "decode/ip_fragments.h"

#include <algorithm>
#include <cstring>

#include "base/diagnostics.h"

namespace {

const uint32_t ip4_max_datagram_bytes = 65535;  // RFC 791 total length
const uint32_t ip6_max_payload_bytes = 65535;   // RFC 8200 payload length
const uint32_t ip6_fixed_header_bytes = 40;
// Book-keeping of one datagram beyond its buffers: its list node (the
// record and two pointers), its index node (key, iterator, cached hash,
// next pointer) and a bucket, each with the allocator's 16 bytes, so that
// a flood of tiny pieces is bounded as well.
const size_t datagram_overhead_bytes = 256;

const uint16_t family_ipv4_number = 2;

fragment_key key_of(const fragment_piece &piece) {
    fragment_key key;
    memcpy(key.src, piece.src, sizeof key.src);
    memcpy(key.dst, piece.dst, sizeof key.dst);
    key.id = piece.id;
    key.family = piece.family;
    key.protocol = piece.family == family_ipv4_number ? piece.protocol : 0;
    return key;
}

fragment_result dropped(drop_reason reason) {
    fragment_result result;
    result.outcome = fragment_outcome::dropped;
    result.reason = reason;
    return result;
}

// The longest payload the datagram's header allows.
uint32_t payload_limit(const fragment_piece &piece) {
    if (piece.family == family_ipv4_number)
        return ip4_max_datagram_bytes - std::min(piece.header_bytes, ip4_max_datagram_bytes);
    uint32_t unfragmentable = piece.header_bytes - std::min(piece.header_bytes, ip6_fixed_header_bytes);
    return ip6_max_payload_bytes - std::min(unfragmentable, ip6_max_payload_bytes);
}

}  // namespace

bool fragment_key::operator==(const fragment_key &other) const {
    return id == other.id && family == other.family && protocol == other.protocol &&
           memcmp(src, other.src, sizeof src) == 0 && memcmp(dst, other.dst, sizeof dst) == 0;
}

size_t fragment_key_hash::operator()(const fragment_key &fragment) const {
    uint8_t fields[16 + 16 + 4 + 2 + 1];
    memcpy(fields, fragment.src, 16);
    memcpy(fields + 16, fragment.dst, 16);
    memcpy(fields + 32, &fragment.id, 4);
    memcpy(fields + 36, &fragment.family, 2);
    fields[38] = fragment.protocol;
    return size_t(siphash24(key, fields, sizeof fields));
}

fragment_result ip_fragments::add(const fragment_piece &piece, int64_t now, drop_counters &drops,
                                  std::vector<uint8_t> &whole) {
    expire(now, drops);
    if (piece.cut) return dropped(drop_reason::fragment_truncated);
    // A middle piece must end on an 8-byte boundary (RFC 791, RFC 8200),
    // or the next one's offset could not follow it.
    if (piece.more && (piece.length == 0 || piece.length % 8 != 0)) return dropped(drop_reason::fragment_malformed);
    if (uint64_t(piece.offset) + piece.length > payload_limit(piece)) return dropped(drop_reason::fragment_too_long);

    fragment_key key = key_of(piece);
    auto found = index.find(key);
    datagram_ref d;
    if (found != index.end()) {
        d = found->second;
    } else {
        by_age.emplace_back();
        d = std::prev(by_age.end());
        d->key = key;
        d->first_seen = now;
        index.emplace(key, d);
        recharge(d);
    }
    return place(d, piece, drops, whole);
}

fragment_result ip_fragments::place(datagram_ref d, const fragment_piece &piece, drop_counters &drops,
                                    std::vector<uint8_t> &whole) {
    uint32_t begin = piece.offset;
    uint32_t end = begin + piece.length;
    bool last = !piece.more;
    // A second, different end, or a piece past the known end: the pieces
    // contradict each other, and Linux drops the whole datagram.
    bool contradicts = d->have_last ? (end > d->total || (last && end != d->total))
                                    : (last && !d->pieces.empty() && d->pieces.back().end > end);
    if (contradicts) {
        forget(d);
        return dropped(drop_reason::fragment_overlap);
    }
    auto next = std::lower_bound(d->pieces.begin(), d->pieces.end(), begin,
                                 [](const piece_range &r, uint32_t b) { return r.begin < b; });
    if (next != d->pieces.end() && next->begin == begin && next->end == end)
        return dropped(drop_reason::fragment_duplicate);
    bool overlaps =
        (next != d->pieces.end() && next->begin < end) || (next != d->pieces.begin() && std::prev(next)->end > begin);
    if (overlaps) {
        forget(d);
        return dropped(drop_reason::fragment_overlap);
    }
    if (end > d->bytes.size()) {
        size_t wanted = std::max<size_t>(end, std::min<size_t>(2 * d->bytes.capacity(), 65535));
        if (wanted > d->bytes.capacity() && !make_room(d, wanted - d->bytes.capacity(), drops)) {
            forget(d);
            return dropped(drop_reason::fragment_memory_cap);
        }
        if (wanted > d->bytes.capacity()) d->bytes.reserve(wanted);
        d->bytes.resize(end);
    }
    if (piece.length) memcpy(d->bytes.data() + begin, piece.data, piece.length);
    d->pieces.insert(next, piece_range{begin, end});
    d->covered += piece.length;
    if (begin == 0) d->protocol = piece.protocol;
    if (last) {
        d->have_last = true;
        d->total = end;
    }
    recharge(d);
    // The piece list grows too: the cap holds for it as for the bytes.
    if (used_bytes > memory_cap_bytes && !make_room(d, 0, drops)) {
        forget(d);
        return dropped(drop_reason::fragment_memory_cap);
    }
    if (!d->have_last || d->covered != d->total) return fragment_result{};

    fragment_result result;
    result.outcome = fragment_outcome::complete;
    result.protocol = d->protocol;
    whole.swap(d->bytes);
    whole.resize(d->total);
    forget(d);
    return result;
}

// Evicts the oldest datagrams other than keep until wanted_bytes more fit;
// false when even keep alone would not.
bool ip_fragments::make_room(datagram_ref keep, size_t wanted_bytes, drop_counters &drops) {
    while (used_bytes + wanted_bytes > memory_cap_bytes) {
        datagram_ref oldest = by_age.begin();
        if (oldest == keep) oldest = std::next(oldest);
        if (oldest == by_age.end()) return false;
        if (debug_level >= diagnostics::summary)
            debug_real("fragment memory cap reached: dropping the oldest datagram");
        drops.add(drop_reason::fragment_memory_cap);
        forget(oldest);
    }
    return true;
}

void ip_fragments::recharge(datagram_ref d) {
    size_t charge = datagram_overhead_bytes + d->bytes.capacity() + d->pieces.capacity() * sizeof(piece_range);
    used_bytes = used_bytes - d->charged + charge;
    d->charged = charge;
}

void ip_fragments::forget(datagram_ref d) {
    used_bytes -= d->charged;
    index.erase(d->key);
    by_age.erase(d);
}

// Capture time can step back in a merged capture; a datagram is timed out
// only once the clock is past its first piece by the whole timeout.
void ip_fragments::expire(int64_t now, drop_counters &drops) {
    while (!by_age.empty() && now - by_age.front().first_seen > timeout_seconds) {
        if (debug_level >= diagnostics::summary) debug_real("incomplete fragmented datagram timed out");
        drops.add(drop_reason::fragment_timeout);
        forget(by_age.begin());
    }
}

void ip_fragments::drop_all(drop_counters &drops) {
    while (!by_age.empty()) {
        drops.add(drop_reason::fragment_incomplete_at_end);
        forget(by_age.begin());
    }
}
