#include "mime/mime_multipart.h"

#include <algorithm>
#include <cstring>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view as_text(byte_view bytes) { return {reinterpret_cast<const char *>(bytes.data), bytes.len}; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 2231: charset'language'percent-encoded; the bytes as sent (UTF-8 or
// not), which the reports escape.
std::string extended_value(std::string_view value) {
    size_t first = value.find('\''), second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::string(value);
    std::string out;
    for (size_t i = second + 1; i < value.size(); i++) {
        if (value[i] == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
            out += char(hex_digit(value[i + 1]) << 4 | hex_digit(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The value of one parameter at text (after its '='): a token or a quoted
// string; at moves past it.
std::string parameter_value(std::string_view text, size_t &at) {
    std::string value;
    if (at < text.size() && text[at] == '"') {
        // A backslash quotes only a quote or a backslash: browsers and curl
        // send a file name's other backslashes as they are (a\\b.zip).
        for (at++; at < text.size() && text[at] != '"'; at++) {
            if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) at++;
            value += text[at];
        }
        if (at < text.size()) at++;
        return value;
    }
    while (at < text.size() && text[at] != ';') value += text[at++];
    return std::string(trimmed(value));
}

// The field's name and value of a header line; false for a line that is none.
bool split_field(std::string_view line, std::string *name, std::string_view *value) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    *name = lower(trimmed(line.substr(0, colon)));
    *value = trimmed(line.substr(colon + 1));
    return true;
}

void take_field(const std::string &name, std::string_view value, mime_part_head &head) {
    if (name == "content-type") {
        head.content_type = lower(trimmed(value.substr(0, value.find(';'))));
        if (head.content_type.compare(0, 10, "multipart/") == 0) head.boundary = multipart_boundary(value);
    } else if (name == "content-disposition") {
        head.disposition = std::string(value);
        head.name = mime_parameter(value, "name");
        head.filename = mime_parameter(value, "filename");
    } else if (name == "content-transfer-encoding") {
        head.transfer_encoding = lower(value);
    } else if (name == "content-range") {
        head.content_range = std::string(value);
    }
}

// The header block's fields, folded lines joined (RFC 5322 section 2.2.3).
mime_part_head read_head(std::string_view block) {
    mime_part_head head;
    std::string line;
    auto flush = [&] {
        std::string name;
        std::string_view value;
        if (split_field(line, &name, &value)) take_field(name, value, head);
        line.clear();
    };
    while (!block.empty()) {
        size_t end = block.find('\n');
        std::string_view raw = block.substr(0, end);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) line += " " + std::string(trimmed(raw));
        else {
            flush();
            line = std::string(raw);
        }
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    flush();
    return head;
}

// Where a delimiter line "--boundary" starts at or after from, at the
// body's start or right after a line break; npos when there is none.
size_t find_delimiter(std::string_view body, const std::string &dashed, size_t from) {
    for (size_t at = body.find(dashed, from); at != std::string_view::npos; at = body.find(dashed, at + 1))
        if (at == 0 || body[at - 1] == '\n') return at;
    return std::string_view::npos;
}

// Past the delimiter's line: its transport padding and line end.
size_t past_line(std::string_view body, size_t at) {
    size_t end = body.find('\n', at);
    return end == std::string_view::npos ? body.size() : end + 1;
}

// The part's bytes end before the line break that belongs to the next
// delimiter.
size_t content_end(std::string_view body, size_t delimiter) {
    size_t end = delimiter;
    if (end > 0 && body[end - 1] == '\n') end--;
    if (end > 0 && body[end - 1] == '\r') end--;
    return end;
}

// Spans are offsets into the outermost body, whatever the depth.
struct walk_state {
    multipart_walk &walk;
};

void walk_level(walk_state &state, uint64_t base, std::string_view body, const std::string &boundary, unsigned depth,
                const std::string &prefix, multipart_end *end);

// Where a part's header block ends and its content starts: after the
// blank line (a part that starts with one has no header fields); npos
// when no blank line ends the block.
size_t content_start(std::string_view part, size_t *head_bytes) {
    for (const char *blank : {"\r\n", "\n"})
        if (part.compare(0, strlen(blank), blank) == 0) {
            *head_bytes = 0;
            return strlen(blank);
        }
    const size_t crlf = part.find("\r\n\r\n"), lf = part.find("\n\n");
    *head_bytes = std::min(crlf, lf);
    if (*head_bytes == std::string_view::npos) return std::string_view::npos;
    return *head_bytes + (*head_bytes == crlf ? 4 : 2);
}

void add_part(walk_state &state, uint64_t base, std::string_view part, unsigned depth, const std::string &index) {
    mime_part found;
    found.index = index;
    size_t head_bytes = 0;
    size_t content_at = content_start(part, &head_bytes);
    found.head_cut = content_at == std::string_view::npos;
    if (found.head_cut) content_at = head_bytes = part.size();
    found.head = read_head(part.substr(0, std::min(head_bytes, mime_max_header_bytes)));
    found.content = byte_span{base + content_at, part.size() - content_at};
    found.walked = !found.head.boundary.empty() && depth + 1 < mime_max_depth;
    state.walk.parts.push_back(found);
    if (!found.walked) return;
    const size_t at = state.walk.parts.size() - 1;
    multipart_end inner = multipart_end::complete;
    walk_level(state, base + content_at, part.substr(content_at), found.head.boundary, depth + 1, index + ".", &inner);
    state.walk.parts[at].inner = inner;
}

void walk_level(walk_state &state, uint64_t base, std::string_view body, const std::string &boundary, unsigned depth,
                const std::string &prefix, multipart_end *end) {
    const std::string dashed = "--" + boundary;
    size_t at = find_delimiter(body, dashed, 0);
    if (at == std::string_view::npos) {
        *end = multipart_end::no_first_boundary;
        return;
    }
    for (unsigned number = 1;; number++) {
        if (body.compare(at + dashed.size(), 2, "--") == 0) {
            *end = multipart_end::complete;
            return;
        }
        if (state.walk.parts.size() >= mime_max_parts) {
            *end = multipart_end::too_many_parts;
            return;
        }
        const size_t start = past_line(body, at + dashed.size());
        const size_t next = find_delimiter(body, dashed, start);
        const size_t stop = next == std::string_view::npos ? body.size() : content_end(body, next);
        add_part(state, base + start, body.substr(start, std::max(stop, start) - start), depth,
                 prefix + std::to_string(number));
        if (next == std::string_view::npos) {
            *end = multipart_end::unterminated;
            return;
        }
        at = next;
    }
}

}  // namespace

const char *multipart_end_name(multipart_end end) {
    switch (end) {
    case multipart_end::complete: return "complete";
    case multipart_end::no_first_boundary: return "no_first_boundary";
    case multipart_end::unterminated: return "unterminated";
    case multipart_end::too_many_parts: return "too_many_parts";
    }
    return "";
}

std::string mime_parameter(std::string_view value, std::string_view name) {
    std::string plain, extended;
    bool have_plain = false, have_extended = false;
    for (size_t at = value.find(';'); at != std::string_view::npos && at < value.size();) {
        at++;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
        size_t equals = value.find('=', at);
        size_t semicolon = value.find(';', at);
        if (equals == std::string_view::npos || equals > semicolon) {
            at = semicolon;
            continue;
        }
        const std::string key = lower(trimmed(value.substr(at, equals - at)));
        at = equals + 1;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
        std::string found = parameter_value(value, at);
        if (key == name && !have_plain) {
            plain = found;
            have_plain = true;
        } else if (key.size() == name.size() + 1 && key.back() == '*' && key.compare(0, name.size(), name) == 0 &&
                   !have_extended) {
            extended = extended_value(found);
            have_extended = true;
        }
        at = value.find(';', at);
    }
    return have_extended ? extended : plain;
}

std::string multipart_boundary(std::string_view content_type) {
    std::string type = lower(trimmed(content_type.substr(0, content_type.find(';'))));
    if (type.compare(0, 10, "multipart/") != 0) return "";
    std::string boundary = mime_parameter(content_type, "boundary");
    // RFC 2046's bounds; a boundary of control bytes or line breaks could
    // not be found as a line.
    if (boundary.empty() || boundary.size() > 70) return "";
    for (char c : boundary)
        if ((unsigned char)c < 0x20 || c == 0x7f) return "";
    return boundary;
}

multipart_walk walk_multipart(byte_view body, const std::string &boundary) {
    multipart_walk walk;
    walk_state state{walk};
    if (boundary.empty()) {
        walk.end = multipart_end::no_first_boundary;
        return walk;
    }
    walk_level(state, 0, as_text(body), boundary, 0, "", &walk.end);
    return walk;
}
