#include "mail/mail_lines.h"

#include <cstring>

byte_view mail_line_at(byte_view flow, uint64_t at) {
    const void *lf = memchr(flow.data + at, '\n', size_t(flow.len - at));
    const size_t end = lf ? size_t(static_cast<const uint8_t *>(lf) - flow.data) + 1 : flow.len;
    return byte_view{flow.data + at, end - size_t(at)};
}

bool starts_with_command(byte_view line, const char *word) {
    const size_t len = strlen(word);
    if (line.len < len) return false;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = line.data[i];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
        if (c != uint8_t(word[i])) return false;
    }
    return line.len == len || line.data[len] == ' ' || line.data[len] == '\r' || line.data[len] == '\n';
}

std::string mail_line_text(byte_view line, size_t cap) {
    size_t len = line.len;
    while (len && (line.data[len - 1] == '\r' || line.data[len - 1] == '\n')) len--;
    return std::string(reinterpret_cast<const char *>(line.data), len < cap ? len : cap);
}

void add_message_range(std::vector<byte_span> &ranges, uint64_t *length, uint64_t offset, uint64_t len) {
    if (len == 0) return;
    *length += len;
    if (!ranges.empty() && ranges.back().offset + ranges.back().len == offset) {
        ranges.back().len += len;
        return;
    }
    ranges.push_back(byte_span{offset, len});
}
