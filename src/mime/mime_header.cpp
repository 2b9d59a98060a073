#include "mime/mime_header.h"

#include <algorithm>

#include "mime/mime_transfer.h"

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view line_at(std::string_view block, size_t at, size_t *next) {
    size_t end = block.find('\n', at);
    *next = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(at, (end == std::string_view::npos ? block.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_folded(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

void append_capped(std::string &value, std::string_view more) {
    if (value.size() < mime_max_field_bytes) value.append(more.substr(0, mime_max_field_bytes - value.size()));
}

// The Q encoding (RFC 2047 section 4.2): quoted-printable with "_" for a space.
bool decode_q(std::string_view text, std::string &out) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    const byte_view in{reinterpret_cast<const uint8_t *>(spaced.data()), spaced.size()};
    return decode_quoted_printable(in, [&out](const uint8_t *data, size_t len) {
               out.append(reinterpret_cast<const char *>(data), len);
               return true;
           }) == transfer_decoding::complete;
}

bool decode_b(std::string_view text, std::string &out) {
    const byte_view in{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
    return decode_base64(in, [&out](const uint8_t *data, size_t len) {
               out.append(reinterpret_cast<const char *>(data), len);
               return true;
           }) == transfer_decoding::complete;
}

// The encoded word at value[at] ("=?"): its decoded bytes and its length;
// 0 when it is no well-formed word.
size_t decode_word_at(std::string_view value, size_t at, std::string &decoded) {
    const size_t charset_end = value.find('?', at + 2);
    if (charset_end == std::string_view::npos || charset_end + 2 >= value.size() || value[charset_end + 2] != '?')
        return 0;
    const char encoding = value[charset_end + 1];
    const size_t text_start = charset_end + 3;
    const size_t end = value.find("?=", text_start);
    if (end == std::string_view::npos) return 0;
    const std::string_view text = value.substr(text_start, end - text_start);
    if (text.find_first_of(" \t") != std::string_view::npos) return 0;
    std::string out;
    const bool ok = (encoding == 'B' || encoding == 'b')   ? decode_b(text, out)
                    : (encoding == 'Q' || encoding == 'q') ? decode_q(text, out)
                                                           : false;
    if (!ok) return 0;
    decoded = out;
    return end + 2 - at;
}

}  // namespace

std::string_view mime_header_block(std::string_view message, size_t max_bytes, bool *ended) {
    *ended = false;
    size_t at = 0;
    while (at < message.size() && at < max_bytes) {
        size_t next = 0;
        const std::string_view line = line_at(message, at, &next);
        if (line.empty() && next > at) {
            *ended = true;
            return message.substr(0, next);
        }
        at = next;
    }
    return message.substr(0, std::min(at, max_bytes));
}

std::string mime_header_field(std::string_view block, std::string_view name, bool *found) {
    if (found) *found = false;
    size_t at = 0;
    while (at < block.size()) {
        size_t next = 0;
        const std::string_view line = line_at(block, at, &next);
        at = next;
        const size_t colon = line.find(':');
        if (is_folded(line) || colon == std::string_view::npos || !same_letters(trimmed(line.substr(0, colon)), name))
            continue;
        std::string value;
        append_capped(value, trimmed(line.substr(colon + 1)));
        while (at < block.size()) {
            const std::string_view more = line_at(block, at, &next);
            if (!is_folded(more)) break;
            append_capped(value, " ");
            append_capped(value, trimmed(more));
            at = next;
        }
        if (found) *found = true;
        return value;
    }
    return std::string();
}

std::string decode_encoded_words(std::string_view value) {
    std::string out, pending_space;
    bool after_word = false;
    for (size_t at = 0; at < value.size();) {
        std::string decoded;
        const size_t word = value.compare(at, 2, "=?") == 0 ? decode_word_at(value, at, decoded) : 0;
        if (word) {
            if (!after_word) out += pending_space;
            pending_space.clear();
            out += decoded;
            after_word = true;
            at += word;
            continue;
        }
        const char c = value[at++];
        if (c == ' ' || c == '\t') {
            pending_space += c;
            continue;
        }
        out += pending_space;
        pending_space.clear();
        out += c;
        after_word = false;
    }
    return out + pending_space;
}
