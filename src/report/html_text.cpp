#include "report/html_text.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "report/readable_text.h"

namespace {

const char hex_digits[] = "0123456789ABCDEF";

std::vector<std::string> parts_of(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Plain ASCII that is no markup goes in runs; only the rest is looked at
// byte by byte.
struct plain_byte_table {
    bool plain[256] = {};
    constexpr plain_byte_table() {
        for (int c = 0x20; c < 0x80; c++)
            plain[c] = c != '<' && c != '>' && c != '&' && c != '"' && c != '\'' && c != '\\';
    }
};
constexpr plain_byte_table plain_bytes;

template <size_t n>
char *put_markup(char *out, const char (&markup)[n]) {
    memcpy(out, markup, n - 1);
    return out + n - 1;
}

// One byte or character that is not plain, at bytes (length left);
// returns the end of what was written and the bytes taken in *taken.
char *put_escaped_character(char *out, const unsigned char *bytes, size_t length, size_t *taken) {
    size_t readable = bytes[0] == '\\' ? 0 : readable_character_length(bytes, length);
    *taken = readable ? readable : 1;
    if (readable == 0) {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = char(tolower(hex_digits[bytes[0] >> 4]));
        *out++ = char(tolower(hex_digits[bytes[0] & 0xF]));
        return out;
    }
    switch (bytes[0]) {
    case '<': return put_markup(out, "&lt;");
    case '>': return put_markup(out, "&gt;");
    case '&': return put_markup(out, "&amp;");
    case '"': return put_markup(out, "&quot;");
    case '\'': return put_markup(out, "&#39;");
    default: memcpy(out, bytes, readable); return out + readable;
    }
}

}  // namespace

char *put_percent_encoded(char *out, const char *part, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        if (unreserved(c)) {
            *out++ = char(c);
        } else {
            *out++ = '%';
            *out++ = hex_digits[c >> 4];
            *out++ = hex_digits[c & 0xF];
        }
    }
    return out;
}

void append_percent_encoded(std::string &out, const char *part, size_t length) {
    size_t start = out.size();
    out.resize(start + percent_encoded_bytes_per_byte * length);
    out.resize(size_t(put_percent_encoded(&out[start], part, length) - out.data()));
}

std::string percent_encoded(const std::string &part) {
    std::string out;
    append_percent_encoded(out, part.data(), part.size());
    return out;
}

std::string html_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text);
    return out;
}

char *put_html_escaped(char *out, const char *text, size_t length) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length;) {
        size_t run = i;
        while (run < length && plain_bytes.plain[bytes[run]]) run++;
        memcpy(out, text + i, run - i);
        out += run - i;
        if (run == length) break;
        size_t taken = 0;
        out = put_escaped_character(out, bytes + run, length - run, &taken);
        i = run + taken;
    }
    return out;
}

void append_html_escaped(std::string &out, const std::string &text) {
    size_t start = out.size();
    out.resize(start + html_escaped_bytes_per_byte * text.size());
    out.resize(size_t(put_html_escaped(&out[start], text.data(), text.size()) - out.data()));
}

std::string current_directory() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

std::string absolute_path(const std::string &path, const std::string &cwd) {
    std::string whole = path;
    if (path.empty() || path[0] != '/') whole = (cwd.empty() ? current_directory() : cwd) + "/" + path;
    std::string joined;
    for (const std::string &part : parts_of(whole)) joined += "/" + part;
    return joined.empty() ? "/" : joined;
}

std::string relative_link(const std::string &page_dir, const std::string &target) {
    std::vector<std::string> from = parts_of(page_dir), to = parts_of(target);
    size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) common++;
    std::string link = common == from.size() ? "./" : "";
    for (size_t i = common; i < from.size(); i++) link += "../";
    for (size_t i = common; i < to.size(); i++) link += percent_encoded(to[i]) + (i + 1 < to.size() ? "/" : "");
    return link;
}
