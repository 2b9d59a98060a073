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

// The bytes that escaping and percent-encoding leave as they are go in
// runs; only the rest is looked at byte by byte. Plain: ASCII that is no
// markup; unreserved: what a URL's part may hold as it is.
struct byte_classes {
    bool plain[256] = {};
    bool unreserved[256] = {};
    constexpr byte_classes() {
        for (int c = 0x20; c < 0x80; c++) {
            plain[c] = c != '<' && c != '>' && c != '&' && c != '"' && c != '\'' && c != '\\';
            unreserved[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
        }
    }
};
constexpr byte_classes classes;

// The bytes from at on, up to end, that are of the class.
size_t run_of(const bool (&of_class)[256], const unsigned char *at, const unsigned char *end) {
    const unsigned char *run = at;
    while (run < end && of_class[*run]) run++;
    return size_t(run - at);
}

template <size_t n>
char *put_markup(char *out, const char (&markup)[n]) {
    memcpy(out, markup, n - 1);
    return out + n - 1;
}

// A byte the reports cannot hold as it is, as the text \xNN.
char *put_unreadable_byte(char *out, unsigned char byte) {
    *out++ = '\\';
    *out++ = 'x';
    *out++ = char(tolower(hex_digits[byte >> 4]));
    *out++ = char(tolower(hex_digits[byte & 0xF]));
    return out;
}

// One byte or character that is not plain, at bytes (length left);
// returns the end of what was written and the bytes taken in *taken.
char *put_escaped_character(char *out, const unsigned char *bytes, size_t length, size_t *taken) {
    size_t readable = bytes[0] == '\\' ? 0 : readable_character_length(bytes, length);
    *taken = readable ? readable : 1;
    if (readable == 0) return put_unreadable_byte(out, bytes[0]);
    switch (bytes[0]) {
    case '<': return put_markup(out, "&lt;");
    case '>': return put_markup(out, "&gt;");
    case '&': return put_markup(out, "&amp;");
    case '"': return put_markup(out, "&quot;");
    case '\'': return put_markup(out, "&#39;");
    default: memcpy(out, bytes, readable); return out + readable;
    }
}

// One byte or character of a JSON string in a script element that is not
// plain ASCII text.
char *put_json_script_character(char *out, const unsigned char *bytes, size_t length, size_t *taken) {
    size_t readable = bytes[0] == '\\' ? 0 : readable_character_length(bytes, length);
    *taken = readable ? readable : 1;
    if (readable == 0) {  // the text \xNN, its backslash escaped for JSON
        *out++ = '\\';
        return put_unreadable_byte(out, bytes[0]);
    }
    switch (bytes[0]) {
    case '<': return put_markup(out, "\\u003c");
    case '>': return put_markup(out, "\\u003e");
    case '&': return put_markup(out, "\\u0026");
    case '"': return put_markup(out, "\\\"");
    case '\'': return put_markup(out, "\\u0027");
    case '\t': return put_markup(out, "\\t");
    case '\n': return put_markup(out, "\\n");
    default: break;
    }
    // JSON allows the line and paragraph separators in a string; older
    // script engines did not, and an escape costs nothing.
    if (readable == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 && bytes[2] == 0xA8) return put_markup(out, "\\u2028");
    if (readable == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 && bytes[2] == 0xA9) return put_markup(out, "\\u2029");
    memcpy(out, bytes, readable);
    return out + readable;
}

char *put_percent_escape(char *out, const unsigned char *bytes, size_t, size_t *taken) {
    *taken = 1;
    *out++ = '%';
    *out++ = hex_digits[bytes[0] >> 4];
    *out++ = hex_digits[bytes[0] & 0xF];
    return out;
}

// Copies the runs of bytes of the class whole, and writes each byte or
// character between them by put_other, which says how many it took.
template <typename put_other_type>
char *put_in_runs(char *out, const char *text, size_t length, const bool (&of_class)[256], put_other_type put_other) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text), *end = bytes + length;
    while (bytes < end) {
        size_t run = run_of(of_class, bytes, end);
        if (run) memcpy(out, bytes, run);
        out += run;
        bytes += run;
        if (bytes == end) break;
        size_t taken = 1;
        out = put_other(out, bytes, size_t(end - bytes), &taken);
        bytes += taken;
    }
    return out;
}

}  // namespace

char *put_percent_encoded(char *out, const char *part, size_t length) {
    return put_in_runs(out, part, length, classes.unreserved, put_percent_escape);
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
    return put_in_runs(out, text, length, classes.plain, put_escaped_character);
}

// The same plain ASCII as markup's: every byte that JSON or a script
// element would read otherwise is written by put_json_script_character.
char *put_json_script_string(char *out, const char *text, size_t length) {
    *out++ = '"';
    out = put_in_runs(out, text, length, classes.plain, put_json_script_character);
    *out++ = '"';
    return out;
}

std::string json_script_string(const std::string &text) {
    std::string out(json_script_escaped_bytes_per_byte * text.size() + 2, '\0');
    out.resize(size_t(put_json_script_string(&out[0], text.data(), text.size()) - out.data()));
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
