#include "http/served_names.h"

#include <strings.h>
#include <cctype>

#include <cstring>

namespace {

constexpr size_t most_name_bytes = 255;  // a file name's limit on common file systems

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ISO-8859-1 bytes as UTF-8.
std::string latin1_as_utf8(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

bool starts_with_nocase(const std::string &text, size_t at, const char *word) {
    const size_t len = strlen(word);
    return text.size() - at >= len && strncasecmp(text.c_str() + at, word, len) == 0;
}

// The value of parameter name (lower case) in a header field's
// parameters: a token or a quoted string with its escapes undone.
bool parameter(const std::string &field, const char *name, std::string *value) {
    size_t at = field.find(';');
    while (at != std::string::npos) {
        at++;
        while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) at++;
        const size_t len = strlen(name);
        if (starts_with_nocase(field, at, name) && at + len < field.size() && field[at + len] == '=') {
            size_t v = at + len + 1;
            value->clear();
            if (v < field.size() && field[v] == '"') {
                for (v++; v < field.size() && field[v] != '"'; v++) {
                    if (field[v] == '\\' && v + 1 < field.size()) v++;
                    *value += field[v];
                }
            } else {
                while (v < field.size() && field[v] != ';' && field[v] != ' ' && field[v] != '\t') *value += field[v++];
            }
            return true;
        }
        at = field.find(';', at);
    }
    return false;
}

// filename*=UTF-8'lang'percent-encoded (RFC 8187).
bool extended_filename(const std::string &field, std::string *name) {
    std::string value;
    if (!parameter(field, "filename*", &value)) return false;
    const size_t charset_end = value.find('\'');
    if (charset_end == std::string::npos) return false;
    const size_t language_end = value.find('\'', charset_end + 1);
    if (language_end == std::string::npos) return false;
    std::string decoded = percent_decoded(value.substr(language_end + 1));
    if (starts_with_nocase(value, 0, "iso-8859-1")) decoded = latin1_as_utf8(decoded);
    *name = decoded;
    return true;
}

std::string last_path_segment(const std::string &target) {
    std::string path = target.substr(0, target.find_first_of("?#"));
    const size_t slash = path.rfind('/');
    return percent_decoded(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string safe_file_name(const std::string &raw) {
    std::string name;
    for (unsigned char c : raw) {
        const bool unsafe = c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
        // A dot after a dot would make "..": the second one goes.
        const bool second_dot = c == '.' && !name.empty() && name.back() == '.';
        name += unsafe || second_dot ? '_' : char(c);
    }
    if (name.size() > most_name_bytes) {
        size_t cut = most_name_bytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) cut--;
        name.resize(cut);
    }
    return name == "." ? std::string() : name;
}

std::string served_name(const std::string &content_disposition, const std::string &target) {
    std::string name;
    if (!extended_filename(content_disposition, &name)) parameter(content_disposition, "filename", &name);
    if (name.empty()) name = last_path_segment(target);
    return safe_file_name(name);
}

url_parts url_of(const std::string &scheme, const std::string &host, const std::string &target) {
    url_parts url;
    std::string authority = host, rest = target;
    const size_t scheme_end = target.find("://");
    if (scheme_end != std::string::npos && target[0] != '/') {  // absolute-form (a proxy's request)
        const size_t path_at = target.find('/', scheme_end + 3);
        authority =
            target.substr(scheme_end + 3, path_at == std::string::npos ? std::string::npos : path_at - scheme_end - 3);
        rest = path_at == std::string::npos ? "/" : target.substr(path_at);
        url.full = target;
    } else if (!target.empty() && target[0] == '/' && !host.empty()) {
        url.full = scheme + "://" + host + target;
    }
    if (!rest.empty() && rest[0] == '/') url.path = rest.substr(0, rest.find_first_of("?#"));
    if (!authority.empty() && authority[0] == '[') {
        url.domain = authority.substr(1, authority.find(']') - 1);
    } else {
        url.domain = authority.substr(0, authority.rfind(':'));
    }
    return url;
}
