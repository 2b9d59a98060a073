#include "report/html_text.h"

#include <unistd.h>

#include <climits>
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
bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'' && c != '\\';
}

}  // namespace

void append_percent_encoded(std::string &out, const char *part, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        if (unreserved(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xF];
        }
    }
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

void append_html_escaped(std::string &out, const std::string &text) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t run = i;
        while (run < text.size() && plain_byte(bytes[run])) run++;
        if (run > i) {
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        size_t length = text[i] == '\\' ? 0 : readable_character_length(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\\x";
            out += char(tolower(hex_digits[bytes[i] >> 4]));
            out += char(tolower(hex_digits[bytes[i] & 0xF]));
            i++;
            continue;
        }
        switch (text[i]) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.append(text, i, length);
        }
        i += length;
    }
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
