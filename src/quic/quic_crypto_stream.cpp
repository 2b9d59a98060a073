#include "quic/quic_crypto_stream.h"

#include <algorithm>
#include <cstring>

namespace {

// Adds [start, end) to sorted, disjoint ranges, merging what touches.
void merge_range(std::vector<std::pair<size_t, size_t>> &ranges, size_t start, size_t end) {
    std::vector<std::pair<size_t, size_t>> merged;
    merged.reserve(ranges.size() + 1);
    bool placed = false;
    for (const auto &range : ranges) {
        if (range.second < start) {
            merged.push_back(range);
        } else if (range.first > end) {
            if (!placed) merged.emplace_back(start, end);
            placed = true;
            merged.push_back(range);
        } else {
            start = std::min(start, range.first);
            end = std::max(end, range.second);
        }
    }
    if (!placed) merged.emplace_back(start, end);
    ranges.swap(merged);
}

}  // namespace

void quic_crypto_stream::add(uint64_t offset, byte_view data) {
    if (data.len == 0 || done) return;
    if (offset >= quic_crypto_max_bytes) {
        dropped_bytes += data.len;
        return;
    }
    size_t keep = std::min(data.len, size_t(quic_crypto_max_bytes - offset));
    dropped_bytes += data.len - keep;
    const size_t start = size_t(offset), end = start + keep;
    // Ranges are few but a hostile peer can make them many: a frame that
    // would make more than 64 holes is dropped as past the bound.
    if (filled.size() >= 64) {
        dropped_bytes += keep;
        return;
    }
    if (bytes.size() < end) bytes.resize(end);
    memcpy(bytes.data() + start, data.data, keep);
    merge_range(filled, start, end);
}

bool quic_crypto_stream::next_message(tls_handshake_message *message) {
    if (error != tls_parse_error::none) return false;
    const size_t ready = contiguous();
    if (ready <= consumed) return false;
    size_t used = 0;
    tls_parse_error parsed =
        next_tls_handshake_message(byte_view{bytes.data() + consumed, ready - consumed}, message, &used);
    if (parsed == tls_parse_error::incomplete) return false;
    if (parsed != tls_parse_error::none) {
        error = parsed;
        return false;
    }
    consumed += used;
    return true;
}
