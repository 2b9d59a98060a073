// HTTP/1.x message framing (RFC 9112): start lines, header fields, and the
// body length rules of its section 6, over the bytes of a flow.
#include "http/http_framing.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

bool is_tchar(uint8_t ch) {
    // RFC 9110 section 5.6.2
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
    return ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool is_blank(uint8_t ch) { return ch == ' ' || ch == '\t'; }

// One line of the data: its text without the CR LF (or bare LF, RFC 9112
// section 2.2) and the offset just past its end.
struct line_view {
    byte_view text;
    size_t next;
};

bool next_line(byte_view data, size_t from, size_t limit, line_view *line) {
    if (from >= data.len) return false;
    size_t window = std::min(data.len, limit) - std::min(from, std::min(data.len, limit));
    const void *lf = memchr(data.data + from, '\n', window);
    if (!lf) return false;
    size_t end = size_t(static_cast<const uint8_t *>(lf) - data.data);
    size_t text_end = (end > from && data.data[end - 1] == '\r') ? end - 1 : end;
    line->text = byte_view{data.data + from, text_end - from};
    line->next = end + 1;
    return true;
}

std::string text_of(byte_view bytes) { return std::string(reinterpret_cast<const char *>(bytes.data), bytes.len); }

// "HTTP/1.0" or "HTTP/1.1" at the start of bytes: the minor version, or -1.
int http1_version(byte_view bytes) {
    if (bytes.len < 8 || memcmp(bytes.data, "HTTP/1.", 7) != 0) return -1;
    if (bytes.data[7] != '0' && bytes.data[7] != '1') return -1;
    return bytes.data[7] - '0';
}

// status-line = HTTP-version SP 3DIGIT SP [ reason-phrase ]; the SP before
// an empty reason is often left out, so it is optional here.
bool parse_status_line(byte_view line, http_head *head) {
    int minor = http1_version(line);
    if (minor < 0 || line.len < 12 || line.data[8] != ' ') return false;
    for (size_t i = 9; i < 12; i++)
        if (line.data[i] < '0' || line.data[i] > '9') return false;
    if (line.len > 12 && line.data[12] != ' ') return false;
    head->is_request = false;
    head->version_minor = minor;
    head->status = (line.data[9] - '0') * 100 + (line.data[10] - '0') * 10 + (line.data[11] - '0');
    return true;
}

// request-line = method SP request-target SP HTTP-version
bool parse_request_line(byte_view line, http_head *head) {
    size_t method_end = 0;
    while (method_end < line.len && is_tchar(line.data[method_end])) method_end++;
    if (method_end == 0 || method_end >= line.len || line.data[method_end] != ' ') return false;
    if (line.len < method_end + 10) return false;
    byte_view version = line.from(line.len - 8);
    int minor = http1_version(version);
    if (minor < 0 || line.data[line.len - 9] != ' ') return false;
    size_t target_start = method_end + 1, target_end = line.len - 9;
    if (target_end <= target_start) return false;
    for (size_t i = target_start; i < target_end; i++)
        if (line.data[i] <= ' ' || line.data[i] == 0x7F) return false;
    head->is_request = true;
    head->version_minor = minor;
    head->method = text_of(byte_view{line.data, method_end});
    head->target = text_of(byte_view{line.data + target_start, target_end - target_start});
    return true;
}

byte_view trimmed(byte_view value) {
    size_t start = 0, end = value.len;
    while (start < end && is_blank(value.data[start])) start++;
    while (end > start && is_blank(value.data[end - 1])) end--;
    return byte_view{value.data + start, end - start};
}

// Calls each(item) for every non-empty item of a comma-separated list.
template <typename F>
void for_each_list_item(byte_view value, F each) {
    size_t start = 0;
    for (size_t i = 0; i <= value.len; i++) {
        if (i < value.len && value.data[i] != ',') continue;
        byte_view item = trimmed(byte_view{value.data + start, i - start});
        if (item.len > 0) each(item);
        start = i + 1;
    }
}

// Coding names without parameters, in lower case; identity changes nothing.
void add_codings(byte_view value, std::vector<std::string> *codings) {
    for_each_list_item(value, [&](byte_view item) {
        size_t end = 0;
        while (end < item.len && item.data[end] != ';') end++;
        std::string name = text_of(trimmed(item.first(end)));
        for (char &ch : name) ch = char(tolower(uint8_t(ch)));
        if (!name.empty() && name != "identity") codings->push_back(name);
    });
}

// RFC 9110 section 8.6: a list of identical values stands for one value.
void add_content_length(byte_view value, http_head *head) {
    for_each_list_item(value, [&](byte_view item) {
        uint64_t length = 0;
        for (size_t i = 0; i < item.len; i++) {
            uint8_t ch = item.data[i];
            if (ch < '0' || ch > '9' || length > (UINT64_MAX - 9) / 10) {
                head->content_length_invalid = true;
                return;
            }
            length = length * 10 + (ch - '0');
        }
        if (head->has_content_length && head->content_length != length) head->content_length_conflict = true;
        head->has_content_length = true;
        head->content_length = length;
    });
}

bool field_is(byte_view name, const char *wanted) {
    return name.len == strlen(wanted) && strncasecmp(reinterpret_cast<const char *>(name.data), wanted, name.len) == 0;
}

// A field line without a colon or with an empty name is skipped: a
// carver keeps what it can read.
void parse_field(byte_view line, http_head *head) {
    const void *colon = memchr(line.data, ':', line.len);
    if (!colon) return;
    size_t name_len = size_t(static_cast<const uint8_t *>(colon) - line.data);
    take_head_field(line.first(name_len), line.from(name_len + 1), head);
}

bool in_hole(const std::vector<byte_span> &holes, uint64_t offset) {
    auto after = std::upper_bound(holes.begin(), holes.end(), offset,
                                  [](uint64_t value, const byte_span &s) { return value < s.offset; });
    return after != holes.begin() && offset < std::prev(after)->end();
}

}  // namespace

void take_head_field(byte_view name, byte_view untrimmed_value, http_head *head) {
    byte_view value = trimmed(untrimmed_value);
    if (field_is(name, "content-length")) {
        add_content_length(value, head);
        if (value.len == 0) head->content_length_invalid = true;
    } else if (field_is(name, "transfer-encoding")) {
        add_codings(value, &head->transfer_codings);
    } else if (field_is(name, "content-encoding")) {
        add_codings(value, &head->content_codings);
    } else if (field_is(name, "host")) {
        head->host = text_of(value);
    } else if (field_is(name, "content-type")) {
        head->content_type = text_of(value);
    } else if (field_is(name, "content-disposition")) {
        head->content_disposition = text_of(value);
    } else if (field_is(name, "content-range")) {
        head->content_range = text_of(value);
    } else if (field_is(name, "upgrade")) {
        head->upgrade = true;
    }
}

bool read_chunk_size(byte_view line, uint64_t *size, size_t *digits) {
    uint64_t value = 0;
    size_t i = 0;
    for (; i < line.len; i++) {
        int ch = line.data[i];
        int digit = (ch >= '0' && ch <= '9')   ? ch - '0'
                    : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                    : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                               : -1;
        if (digit < 0) break;
        if (value > (UINT64_MAX >> 4)) return false;
        value = value << 4 | uint64_t(digit);
    }
    *size = value;
    *digits = i;
    return i > 0;
}

const char *walk_stop_name(walk_stop stop) {
    switch (stop) {
    case walk_stop::end_of_flow: return "end_of_flow";
    case walk_stop::not_a_message: return "not_a_message";
    case walk_stop::incomplete_head: return "incomplete_head";
    case walk_stop::head_too_long: return "head_too_long";
    case walk_stop::conflicting_length: return "conflicting_content_length";
    case walk_stop::invalid_length: return "invalid_content_length";
    case walk_stop::invalid_chunked: return "invalid_chunked_framing";
    case walk_stop::bad_transfer_coding: return "bad_transfer_coding";
    case walk_stop::body_truncated: return "body_truncated";
    case walk_stop::tunnel: return "tunnel";
    case walk_stop::upgrade: return "upgrade";
    case walk_stop::gap: return "gap";
    }
    return "end_of_flow";  // no value: a name of the table, so the table lists whole (schema_enums)
}

const char *body_framing_name(body_framing framing) {
    switch (framing) {
    case body_framing::none: return "none";
    case body_framing::content_length: return "content_length";
    case body_framing::chunked: return "chunked";
    case body_framing::close_delimited: return "close_delimited";
    }
    return "none";  // as walk_stop_name
}

head_outcome parse_head(byte_view data, http_head *head) {
    *head = http_head();
    line_view line;
    if (!next_line(data, 0, max_head_bytes, &line)) {
        if (data.len == 0 || !is_tchar(data.data[0])) return head_outcome::not_a_message;
        return data.len >= max_head_bytes ? head_outcome::too_long : head_outcome::incomplete;
    }
    if (!parse_status_line(line.text, head) && !parse_request_line(line.text, head)) return head_outcome::not_a_message;
    size_t from = line.next;
    for (;;) {
        size_t start = from;
        if (!next_line(data, from, max_head_bytes, &line))
            return data.len >= max_head_bytes ? head_outcome::too_long : head_outcome::incomplete;
        if (line.text.len == 0) {
            head->header_len = start;
            head->head_len = line.next;
            return head_outcome::ok;
        }
        parse_field(line.text, head);
        from = line.next;
    }
}

bool frame_chunked(byte_view data, std::vector<byte_span> *pieces, uint64_t *wire_len, bool *complete,
                   size_t max_line_bytes) {
    size_t at = 0;
    *complete = false;
    for (;;) {
        *wire_len = at;
        line_view line;
        size_t line_limit = max_line_bytes < data.len - at ? at + max_line_bytes : data.len;
        if (!next_line(data, at, line_limit, &line))
            return data.len - at < max_line_bytes;  // cut short, or a line without end
        uint64_t size = 0;
        size_t digits = 0;
        if (!read_chunk_size(line.text, &size, &digits)) return false;
        // chunk-ext: BWS ";" ... (RFC 9112 section 7.1.1)
        if (digits < line.text.len && line.text.data[digits] != ';' && !is_blank(line.text.data[digits])) return false;
        at = line.next;
        if (size == 0) break;
        uint64_t available = data.len - at;
        pieces->push_back(byte_span{at, std::min(size, available)});
        if (size > available) {
            *wire_len = data.len;
            return true;
        }
        at += size_t(size);
        if (at == data.len) {
            *wire_len = at;
            return true;
        }
        if (data.u8(at) == '\r' && data.u8(at + 1) == '\n') {
            at += 2;
        } else if (data.u8(at) == '\n') {
            at += 1;
        } else if (data.u8(at) == '\r' && at + 1 == data.len) {
            *wire_len = data.len;
            return true;
        } else {
            *wire_len = at;
            return false;
        }
    }
    // trailer-section, then the blank line (RFC 9112 section 7.1.2)
    for (;;) {
        *wire_len = at;
        line_view line;
        size_t line_limit = max_line_bytes < data.len - at ? at + max_line_bytes : data.len;
        if (!next_line(data, at, line_limit, &line)) return data.len - at < max_line_bytes;
        at = line.next;
        if (line.text.len == 0) break;
    }
    *wire_len = at;
    *complete = true;
    return true;
}

bool find_crlf_blank_line(byte_view data, size_t *offset) {
    if (data.len <= 4) return false;
    const size_t last_start = data.len - 5;
    for (size_t at = 0; at <= last_start; at++) {
        const void *cr = memchr(data.data + at, '\r', last_start - at + 1);
        if (!cr) return false;
        at = size_t(static_cast<const uint8_t *>(cr) - data.data);
        if (data.u8(at + 1) == '\n' && data.u8(at + 2) == '\r' && data.u8(at + 3) == '\n') {
            *offset = at;
            return true;
        }
    }
    return false;
}

bool last_transfer_coding_is_chunked(byte_view header) {
    const void *status_end = memchr(header.data, '\n', header.len);
    if (!status_end) return false;  // the start line is no field
    size_t from = size_t(static_cast<const uint8_t *>(status_end) - header.data) + 1;
    bool chunked = false;
    while (from < header.len) {
        line_view line;
        if (!next_line(header, from, header.len, &line)) {
            // A last line without its LF, still without a CR that ends it.
            byte_view rest = header.from(from);
            bool cr = rest.u8(rest.len - 1) == '\r';
            line = line_view{rest.first(rest.len - (cr ? 1 : 0)), header.len};
        }
        const uint8_t *colon = static_cast<const uint8_t *>(memchr(line.text.data, ':', line.text.len));
        size_t name_len = colon ? size_t(colon - line.text.data) : 0;
        if (colon && field_is(line.text.first(name_len), "transfer-encoding")) {
            // With several fields, the last one holds the final coding.
            byte_view value = line.text.from(name_len + 1);
            const uint8_t *comma = static_cast<const uint8_t *>(memrchr(value.data, ',', value.len));
            byte_view last_item = comma ? value.from(size_t(comma - value.data) + 1) : value;
            chunked = field_is(trimmed(last_item), "chunked");
        }
        from = line.next;
    }
    return chunked;
}

namespace {

// Empty lines between messages are skipped (RFC 9112 section 2.2).
uint64_t skip_empty_lines(byte_view flow, uint64_t offset) {
    while (offset < flow.len) {
        if (flow.u8(size_t(offset)) == '\n') offset++;
        else if (flow.u8(size_t(offset)) == '\r' && flow.u8(size_t(offset) + 1) == '\n') offset += 2;
        else break;
    }
    return offset;
}

// A message after a gap is first known by the start of its start line: a
// status line's "HTTP/1.x " or a method of capital letters and a space.
// Only such a place is parsed, so the zeros inside binary data that the
// search stops at cost a comparison each.
bool may_start_after_gap(byte_view rest) {
    const size_t max_method_bytes = 32;
    if (rest.len >= 9 && memcmp(rest.data, "HTTP/1.", 7) == 0 && rest.data[7] >= '0' && rest.data[7] <= '9' &&
        rest.data[8] == ' ')
        return true;
    size_t n = 0;
    while (n < rest.len && n < max_method_bytes && rest.data[n] >= 'A' && rest.data[n] <= 'Z') n++;
    return n > 0 && n < rest.len && rest.data[n] == ' ';
}

// Past what the capture never wrote from at: holes (the extents SEEK_DATA
// gave) and the zeros a lost segment leaves inside a written block. hole is
// the first hole that ends after at, and moves on with it.
uint64_t skip_unwritten(byte_view flow, const std::vector<byte_span> &holes,
                        std::vector<byte_span>::const_iterator &hole, uint64_t at) {
    for (;;) {
        if (hole != holes.end() && at >= hole->offset) {
            at = std::max(at, hole->end());
            ++hole;
            continue;
        }
        uint64_t limit = std::min<uint64_t>(flow.len, hole != holes.end() ? hole->offset : flow.len);
        while (at < limit && flow.data[at] == 0) at++;
        if (at < limit || hole == holes.end() || at >= flow.len) return at;
    }
}

const size_t max_request_line_bytes = 8192;  // looked back from a request line's version for its start

// Where a start line that holds the "HTTP/1." at hit would start, in the
// written stretch [from, hit]: the hit itself for a status line; for a
// request line ("METHOD target HTTP/1.x"), the start of its line, which a
// line end or the stretch's start comes before (a request after a body
// without one is found only at a stretch's start). 0 when neither.
uint64_t start_line_around(byte_view flow, uint64_t from, uint64_t hit) {
    const uint8_t *at = flow.data + hit;
    if (hit + 9 <= flow.len && at[8] == ' ') return hit;
    if (hit == from || at[-1] != ' ') return 0;
    const uint64_t floor = hit - from > max_request_line_bytes ? hit - max_request_line_bytes : from;
    const void *line_end = memrchr(flow.data + floor, '\n', size_t(hit - floor));
    if (line_end) return uint64_t(static_cast<const uint8_t *>(line_end) - flow.data) + 1;
    return floor == from ? from : 0;
}

}  // namespace

// Whether a header block starts at at, within the written stretch that
// ends at limit. A start that looks like one and does not parse spends
// the budget of failed resumes.
bool message_walker::head_starts_at(uint64_t at, uint64_t limit) {
    const byte_view rest{flow.data + at, size_t(limit - at)};
    if (!may_start_after_gap(rest)) return false;
    http_head head;
    if (parse_head(rest, &head) == head_outcome::ok) return true;
    if (failed_resumes_left == 0) resumes_spent = true;
    else failed_resumes_left--;
    return false;
}

// Where the walk goes on after a gap at offset: the first header block of
// a written stretch past it; 0 when none. A written stretch starts after a
// hole or after zeros (a message never starts with a zero byte), and a
// header block lies in one. A message may start at the stretch's start, or
// inside it where the bytes before belong to a message whose framing the
// gap took: a status line anywhere, a request line at a line's start. The
// search reads each byte before until once; starts that look like a message but do not
// parse are few in any real flow, and past a bound of them it gives up, so
// that a hostile flow cannot make each one cost a header block's length.
uint64_t message_walker::message_after_gap(uint64_t at, uint64_t until) {
    static const char version[] = "HTTP/1.";
    until = std::min<uint64_t>(until, flow.len);
    auto hole = std::upper_bound(holes.begin(), holes.end(), at,
                                 [](uint64_t value, const byte_span &s) { return value < s.end(); });
    for (;;) {
        at = skip_unwritten(flow, holes, hole, at);
        if (at >= until || resumes_spent) return 0;
        const uint64_t hole_at = std::min<uint64_t>(until, hole != holes.end() ? hole->offset : flow.len);
        const void *zero = memchr(flow.data + at, 0, size_t(hole_at - at));
        const uint64_t limit = zero ? uint64_t(static_cast<const uint8_t *>(zero) - flow.data) : hole_at;
        if (head_starts_at(at, limit)) return at;
        for (uint64_t from = at + 1; from < limit && !resumes_spent;) {
            const void *found = memmem(flow.data + from, size_t(limit - from), version, sizeof version - 1);
            if (!found) break;
            const uint64_t hit = uint64_t(static_cast<const uint8_t *>(found) - flow.data);
            const uint64_t start = start_line_around(flow, at, hit);
            if (start > at && head_starts_at(start, limit)) return start;
            from = hit + 1;
        }
        at = limit;
    }
}

namespace {

walk_stop stop_for(head_outcome outcome) {
    switch (outcome) {
    case head_outcome::incomplete: return walk_stop::incomplete_head;
    case head_outcome::too_long: return walk_stop::head_too_long;
    default: return walk_stop::not_a_message;
    }
}

}  // namespace

message_walker::message_walker(byte_view flow_, const request_source *requests_, const std::vector<byte_span> &holes_)
    : flow(flow_), requests(requests_), holes(holes_) {}

// The request a final response answers: the next one of the other
// direction, unless a gap may have swallowed some of either side.
bool message_walker::take_request(http_message &m) {
    if (!requests || after_gap || requests_ended) return false;
    if (!(*requests)(&m.request)) {
        requests_ended = true;
        return false;
    }
    m.paired_request = int(requests_taken++);
    return true;
}

// The body length rules of RFC 9112 section 6.3, in their order. False
// when the header leaves the body's end unknowable.
bool message_walker::choose_framing(http_message &m) {
    const http_head &head = m.head;
    if (!head.is_request && head.status >= 100 && head.status < 200) {
        m.interim = true;
        return true;
    }
    const request_facts *request = !head.is_request && take_request(m) ? &m.request : nullptr;
    if (!head.is_request) {
        if (head.status == 204 || head.status == 304) return true;
        if (request && request->method == "HEAD") return true;
        if (request && request->method == "CONNECT" && head.status < 300) return true;
    }
    if (!head.transfer_codings.empty()) {
        if (head.transfer_codings.back() == "chunked") {
            m.framing = body_framing::chunked;
        } else if (!head.is_request) {
            m.framing = body_framing::close_delimited;
        } else {
            why_stopped = walk_stop::bad_transfer_coding;
            return false;
        }
        return true;
    }
    if (head.content_length_conflict || head.content_length_invalid) {
        why_stopped = head.content_length_conflict ? walk_stop::conflicting_length : walk_stop::invalid_length;
        return false;
    }
    if (head.has_content_length) {
        m.framing = body_framing::content_length;
    } else if (!head.is_request) {
        m.framing = body_framing::close_delimited;
    }
    return true;
}

// Fills in the body's bytes; false when the walk cannot go past it.
bool message_walker::frame_body(http_message &m) {
    uint64_t start = m.offset + m.head.head_len;
    uint64_t available = flow.len - start;
    m.body_wire = byte_span{start, 0};
    switch (m.framing) {
    case body_framing::none: return true;
    case body_framing::close_delimited:
        m.body_wire.len = available;
        if (available > 0) m.body_pieces.push_back(m.body_wire);
        return true;
    case body_framing::content_length:
        m.body_wire.len = std::min(m.head.content_length, available);
        if (m.body_wire.len > 0) m.body_pieces.push_back(m.body_wire);
        m.body_missing = m.head.content_length - m.body_wire.len;
        m.body_truncated = m.body_missing > 0;
        if (m.body_truncated) why_stopped = walk_stop::body_truncated;
        return !m.body_truncated;
    case body_framing::chunked: return frame_chunked_body(m, start);
    }
    return true;
}

namespace {

const size_t loss_look_bytes = 64;
const uint64_t chain_search_bytes = uint64_t(1) << 20;  // past a loss, where the next chain of chunks is looked for  // past a chunk-size line's start, where a loss explains a framing that fails

// The bytes that end a chunked body without trailers, with the CR LF of
// the data before them.
const char last_chunk[] = "\r\n0\r\n\r\n";

}  // namespace

// Whether the chunked framing that fails at at failed for a loss: a hole
// or zeros (which no chunk-size line holds) where its line starts.
bool message_walker::loss_at(uint64_t at) const {
    const uint64_t end = std::min<uint64_t>(flow.len, at + loss_look_bytes);
    auto hole = std::upper_bound(holes.begin(), holes.end(), at,
                                 [](uint64_t value, const byte_span &s) { return value < s.end(); });
    if (hole != holes.end() && hole->offset < end) return true;
    return at < end && memchr(flow.data + at, 0, size_t(end - at)) != nullptr;
}

// The first written byte past the loss that loss_at found at at.
uint64_t message_walker::past_loss(uint64_t at) const {
    const uint64_t end = std::min<uint64_t>(flow.len, at + loss_look_bytes);
    auto hole = std::upper_bound(holes.begin(), holes.end(), at,
                                 [](uint64_t value, const byte_span &s) { return value < s.end(); });
    uint64_t lost = end;
    if (hole != holes.end() && hole->offset < end) lost = std::max(at, hole->offset);
    const void *zero = memchr(flow.data + at, 0, size_t(lost - at));
    if (zero) lost = uint64_t(static_cast<const uint8_t *>(zero) - flow.data);
    return skip_unwritten(flow, holes, hole, lost);
}

// Where a chain of chunks starts again in [from, limit): a chunk-size line
// after the CR LF that ends a chunk's data, from which the framing reads
// on, to the body's end, the flow's or a loss after at least one chunk.
// 0 when there is none. Each place tried costs one chunk or so: a false
// one fails at its first chunk's end; the places tried are bounded.
uint64_t message_walker::chunk_chain_after(uint64_t from, uint64_t limit) {
    const unsigned max_places = 4096;
    unsigned tried = 0;
    for (uint64_t at = from; at + 2 < limit && tried < max_places;) {
        const void *cr = memchr(flow.data + at, '\r', size_t(limit - at));
        if (!cr) return 0;
        const uint64_t line = uint64_t(static_cast<const uint8_t *>(cr) - flow.data) + 2;
        at = line - 1;
        if (line >= limit || flow.data[line - 1] != '\n') continue;
        uint64_t size = 0;
        size_t digits = 0;
        if (!read_chunk_size(flow.from(size_t(line)).first(std::min<size_t>(17, size_t(flow.len - line))), &size,
                             &digits))
            continue;
        tried++;
        std::vector<byte_span> pieces;
        uint64_t wire_len = 0;
        bool complete = false;
        const bool readable = frame_chunked(flow.from(size_t(line)), &pieces, &wire_len, &complete);
        if (readable ? complete || !pieces.empty() : !pieces.empty() && loss_at(line + wire_len)) return line;
    }
    return 0;
}

// A chunked body, read across the losses inside it. A lost segment leaves
// the framing where it was, so a chunk-size line it took fails to read
// exactly where the loss is; the body goes on at the next chain of chunks
// past it, and the stretch between (the chunk's data, and whatever of its
// line the loss took) is a piece of the body with the hole in it. When no
// chain follows, the body ends where the next message starts, and the
// messages the loss may have taken are unknown.
bool message_walker::frame_chunked_body(http_message &m, uint64_t start) {
    uint64_t at = start;
    for (;;) {
        const size_t first_new = m.body_pieces.size();
        bool complete = false;
        uint64_t wire_len = 0;
        const bool readable = frame_chunked(flow.from(size_t(at)), &m.body_pieces, &wire_len, &complete);
        for (size_t i = first_new; i < m.body_pieces.size(); i++) m.body_pieces[i].offset += at;
        m.body_wire.len = at + wire_len - start;
        if (readable) {
            m.body_truncated = !complete;
            if (!complete) why_stopped = walk_stop::body_truncated;
            return complete;
        }
        const uint64_t failed_at = at + wire_len;
        if (!loss_at(failed_at)) {
            m.body_truncated = true;
            why_stopped = walk_stop::invalid_chunked;
            return false;
        }
        const uint64_t past = past_loss(failed_at);
        // The chain is looked for near the loss, where the chunk it took
        // ends, and holds only if no message starts before it; each byte
        // is searched once, however many losses the body has.
        const uint64_t chain = chunk_chain_after(past, std::min<uint64_t>(flow.len, past + chain_search_bytes));
        if (chain && message_after_gap(past, chain) == 0) {
            m.body_pieces.push_back(byte_span{failed_at, chain - 2 - failed_at});
            at = chain;
            continue;
        }
        const uint64_t next_message = message_after_gap(past, flow.len);
        const uint64_t end = next_message ? next_message : flow.len;
        uint64_t data_end = end;
        const size_t last_chunk_bytes = sizeof last_chunk - 1;
        if (end - failed_at >= last_chunk_bytes &&
            memcmp(flow.data + end - last_chunk_bytes, last_chunk, last_chunk_bytes) == 0)
            data_end -= last_chunk_bytes;
        if (data_end > failed_at) m.body_pieces.push_back(byte_span{failed_at, data_end - failed_at});
        m.body_wire.len = end - start;
        if (!next_message) {
            m.body_truncated = true;
            why_stopped = walk_stop::gap;
            return false;
        }
        after_gap = true;
        gaps++;
        return true;
    }
}

// Where the next message may start, past empty lines and a hole; false
// when none can.
bool message_walker::find_next_start() {
    offset = skip_empty_lines(flow, offset);
    where_stopped = offset;
    if (offset >= flow.len) return false;
    // Zeros before the first message are no boundary a message was seen to
    // end at: the flow is then ruled by its first bytes, as the stage rules
    // it from their image without reading the file.
    bool lost = in_hole(holes, offset) || (messages_found > 0 && flow.data[offset] == 0);
    if (!lost) return true;
    uint64_t resumed = message_after_gap(offset, flow.len);
    if (resumed == 0) {
        why_stopped = walk_stop::gap;
        return false;
    }
    offset = resumed;
    after_gap = true;
    gaps++;
    return true;
}

// What follows the message: another protocol after a CONNECT or a 101.
bool message_walker::goes_on_after(const http_message &m) {
    if (m.head.is_request && m.head.method == "CONNECT") why_stopped = walk_stop::tunnel;
    else if (!m.head.is_request && m.head.status == 101) why_stopped = walk_stop::upgrade;
    else if (m.paired_request >= 0 && m.request.method == "CONNECT" && m.head.status < 300)
        why_stopped = walk_stop::tunnel;
    else return true;
    return false;
}

bool message_walker::next(http_message *out) {
    if (done) return false;
    done = true;  // until a message is found and the walk may go past it
    if (!find_next_start()) return false;
    http_message m;
    head_outcome outcome = parse_head(flow.from(size_t(offset)), &m.head);
    if (outcome != head_outcome::ok && !resumes_after_lost_body()) {
        why_stopped = stop_for(outcome);
        return false;
    }
    if (outcome != head_outcome::ok) parse_head(flow.from(size_t(offset)), &m.head);
    m.offset = offset;
    m.after_gap = after_gap;
    messages_found++;
    bool past_body = choose_framing(m) && frame_body(m);
    body_lost = !holes.empty() && m.body_wire.len > 0 && touches_hole(m.body_wire);
    offset = m.body_wire.len > 0 ? m.body_wire.end() : m.offset + m.head.head_len;
    where_stopped = offset;
    done = !past_body || !goes_on_after(m);
    *out = std::move(m);
    return true;
}

bool message_walker::touches_hole(const byte_span &span) const {
    auto hole = std::upper_bound(holes.begin(), holes.end(), span.offset,
                                 [](uint64_t value, const byte_span &s) { return value < s.end(); });
    return hole != holes.end() && hole->offset < span.end();
}

// No message where the body before it said it ends, and that body took in
// a hole: a hole whose length is not the loss's (a decrypted stream's,
// made of whole blocks) moved its end. The walk goes on at the next header
// block, as after any gap.
bool message_walker::resumes_after_lost_body() {
    if (!body_lost) return false;
    const uint64_t resumed = message_after_gap(offset, flow.len);
    if (resumed == 0) return false;
    offset = resumed;
    after_gap = true;
    gaps++;
    return true;
}

request_source requests_in(const std::vector<request_facts> &list) {
    return [&list, next = size_t(0)](request_facts *request) mutable {
        if (next >= list.size()) return false;
        *request = list[next++];
        return true;
    };
}

walk_result walk_messages(byte_view flow, const std::vector<request_facts> *requests,
                          const std::vector<byte_span> &holes) {
    request_source from_list = requests ? requests_in(*requests) : request_source();
    message_walker walker(flow, requests ? &from_list : nullptr, holes);
    walk_result result;
    http_message m;
    while (walker.next(&m)) result.messages.push_back(std::move(m));
    result.stop = walker.stop();
    result.stop_offset = walker.stop_offset();
    result.gaps_skipped = walker.gaps_skipped();
    return result;
}

namespace {

// The first line goes on past `start`: whether what is seen of it may yet
// be a status line (HTTP-version SP 3DIGIT, then SP or the line's end).
bool may_begin_status_line(byte_view start) {
    const char status_shape[] = "HTTP/1.? ??? ";
    for (size_t i = 0; i < start.len && i < sizeof status_shape - 1; i++) {
        uint8_t ch = start.data[i];
        if (i == 7 && ch != '0' && ch != '1') return false;
        if (i >= 9 && i <= 11 && (ch < '0' || ch > '9')) return false;
        if (status_shape[i] != '?' && ch != uint8_t(status_shape[i])) return false;
    }
    return true;
}

// The same for a request line: a method, SP, then a target of visible
// bytes; its last nine bytes (SP HTTP-version) lie past `start`.
bool may_begin_request_line(byte_view start) {
    const size_t version_bytes = 9;
    size_t method_end = 0;
    while (method_end < start.len && is_tchar(start.data[method_end])) method_end++;
    if (method_end == start.len) return true;
    if (method_end == 0 || start.data[method_end] != ' ') return false;
    for (size_t i = method_end + 1; i + version_bytes <= start.len; i++)
        if (start.data[i] <= ' ' || start.data[i] == 0x7F) return false;
    return true;
}

}  // namespace

bool cannot_start_message(byte_view start, bool whole) {
    size_t at = size_t(skip_empty_lines(start, 0));
    if (at >= start.len) return whole;
    byte_view rest = start.from(at);
    line_view line;
    http_head head;
    if (next_line(rest, 0, rest.len, &line)) return parse_head(rest, &head) == head_outcome::not_a_message;
    if (whole) return !is_tchar(rest.data[0]);
    return !may_begin_status_line(rest) && !may_begin_request_line(rest);
}
