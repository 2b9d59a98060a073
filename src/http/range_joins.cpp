#include "http/range_joins.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/diagnostics.h"
#include "output/file_ring.h"

namespace {

// Digits at text; at moves past them. False for none or an overflow.
bool read_number(std::string_view text, size_t &at, uint64_t *value) {
    const size_t start = at;
    *value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++) {
        if (*value > (UINT64_MAX - 9) / 10) return false;
        *value = *value * 10 + uint64_t(text[at] - '0');
    }
    return at > start;
}

// The stretches of [0, size) the pieces (sorted by first byte) leave.
std::vector<byte_span> gaps_of(const std::vector<uint64_t> &firsts, const std::vector<uint64_t> &ends, uint64_t size) {
    std::vector<byte_span> gaps;
    uint64_t covered = 0;
    for (size_t i = 0; i < firsts.size(); i++) {
        if (firsts[i] > covered) gaps.push_back(byte_span{covered, firsts[i] - covered});
        covered = std::max(covered, ends[i]);
    }
    if (covered < size) gaps.push_back(byte_span{covered, size - covered});
    return gaps;
}

}  // namespace

bool parse_content_range(std::string_view text, content_range *range) {
    if (text.size() < 6 || strncasecmp(text.data(), "bytes ", 6) != 0) return false;
    size_t at = 6;
    while (at < text.size() && text[at] == ' ') at++;
    if (!read_number(text, at, &range->first) || at >= text.size() || text[at++] != '-') return false;
    if (!read_number(text, at, &range->last) || at >= text.size() || text[at++] != '/') return false;
    if (!read_number(text, at, &range->total) || at != text.size()) return false;
    return range->first <= range->last && range->last < range->total;
}

void range_joins::add(const std::string &url, const std::string &host, const std::string &served_name,
                      const content_range &range, const object_entry &carved) {
    const std::string key = std::to_string(range.total) + " " + url;
    auto found = index.find(key);
    if (found == index.end()) {
        found = index.emplace(key, resources.size()).first;
        resources.emplace_back();
        range_join &facts = resources.back().facts;
        facts.url = url;
        facts.host = host;
        facts.served_name = served_name;
        facts.size = range.total;
    }
    resource &r = resources[found->second];
    r.facts.pieces++;
    // A body cut short holds the first bytes of its range only.
    const uint64_t len = std::min(carved.len, range.last - range.first + 1);
    if (len > 0) r.pieces.push_back(piece{carved.name, range.first, len});
}

// Bytes of [from, from + len) where a and b (mapped pieces starting at
// a_first and b_first) differ.
uint64_t differing_bytes(const uint8_t *a, uint64_t a_first, const uint8_t *b, uint64_t b_first, uint64_t from,
                         uint64_t len) {
    uint64_t differ = 0;
    for (uint64_t at = from; at < from + len; at++) differ += a[at - a_first] != b[at - b_first];
    return differ;
}

// Each byte from the first piece that holds it; the bytes a later piece
// gives again are compared with the earlier pieces', and counted where they
// differ (a resource that changed between the requests).
void range_joins::write_joined(file_ring &ring, bool identify, resource &r) {
    std::vector<std::unique_ptr<mapped_flow>> mapped;
    for (const piece &p : r.pieces) {
        mapped.emplace_back(new mapped_flow);
        if (!mapped.back()->map(ring, p.path) || mapped.back()->bytes.len < p.len) {
            report_failure("cannot read %s to join the ranges of %s", p.path.c_str(), r.facts.url.c_str());
            return;
        }
    }
    object_file out(ring, r.pieces.front().path + "-JOINED");
    if (identify) out.identify_type();
    bool whole = out.open();
    uint64_t written = 0;
    for (size_t i = 0; i < r.pieces.size() && whole; i++) {
        const piece &p = r.pieces[i];
        const uint8_t *bytes = mapped[i]->bytes.data;
        const uint64_t again = written > p.first ? std::min(written - p.first, p.len) : 0;
        for (size_t j = 0; j < i; j++) {
            const piece &q = r.pieces[j];
            const uint64_t from = std::max(p.first, q.first), to = std::min(p.first + again, q.first + q.len);
            if (from < to)
                r.facts.conflicting_bytes +=
                    differing_bytes(bytes, p.first, mapped[j]->bytes.data, q.first, from, to - from);
        }
        if (again < p.len) whole = out.write(bytes + again, size_t(p.len - again));
        written = std::max(written, p.first + p.len);
    }
    r.facts.entry = out.is_open() ? out.finish(0) : out.refusal();
    r.facts.joined = whole && r.facts.entry.opened && !r.facts.entry.error && r.facts.entry.len == r.facts.size;
}

std::vector<range_join> range_joins::join(file_ring &ring, bool identify) {
    std::vector<range_join> outcomes;
    for (resource &r : resources) {
        std::stable_sort(r.pieces.begin(), r.pieces.end(),
                         [](const piece &a, const piece &b) { return a.first < b.first; });
        std::vector<uint64_t> firsts, ends;
        for (const piece &p : r.pieces) {
            firsts.push_back(p.first);
            ends.push_back(p.first + p.len);
        }
        r.facts.missing = gaps_of(firsts, ends, r.facts.size);
        if (r.facts.missing.empty() && !r.pieces.empty()) write_joined(ring, identify, r);
        outcomes.push_back(r.facts);
    }
    return outcomes;
}
