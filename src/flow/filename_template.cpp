// Flow file names from the template. The check stands before the run so
// that a mistyped template is refused before anything is written, instead
// of ending the run at its first flow.
#include "flow/filename_template.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "decode/ip_address.h"
#include "flow/flow.h"

// The address as file names show it; nothing for a family we do not name.
static void format_address(const ipaddr &a, uint16_t family, char *buf, size_t size) {
    buf[0] = '\0';
    if (family == family_ipv4) {
        snprintf(buf, size, "%03d.%03d.%03d.%03d", a.addr[0], a.addr[1], a.addr[2], a.addr[3]);
    } else if (family == family_ipv6) {
        if (!brisand::inet_ntop(family, a.addr, buf, size)) buf[0] = '\0';
    }
}

static void format_utc_time(time_t seconds, char *buf, size_t size) {
    struct tm calendar;
    buf[0] = '\0';
    if (gmtime_r(&seconds, &calendar)) strftime(buf, size, "%FT%TZ", &calendar);
}

// Expands one code of the template onto out; false for a code outside the set.
static bool expand_code(const flow &f, char code, std::string &out) {
    char scratch[1024];
    scratch[0] = '\0';
    switch (code) {
    case 'A': format_address(f.src, f.family, scratch, sizeof scratch); break;
    case 'B': format_address(f.dst, f.family, scratch, sizeof scratch); break;
    case 'a': snprintf(scratch, sizeof scratch, "%05d", f.sport); break;
    case 'b': snprintf(scratch, sizeof scratch, "%05d", f.dport); break;
    case 'T': format_utc_time(time_t(f.tstart.seconds), scratch, sizeof scratch); break;
    case 't': snprintf(scratch, sizeof scratch, "%lld", (long long)f.tstart.seconds); break;
    case 'V':
        if (f.vlan != flow::NO_VLAN) out += "--";
        break;
    case 'v':
        if (f.vlan != flow::NO_VLAN) out += std::to_string(f.vlan);
        break;
    case 'C':
        if (f.connection_count != 0) out += "c";
        break;
    case 'c':
        if (f.connection_count != 0) out += std::to_string(f.connection_count);
        break;
    case '#': out += std::to_string(f.connection_count); break;
    case '%': out += "%"; break;
    default: return false;
    }
    out += scratch;
    return true;
}

std::string expand_filename_template(const std::string &name_template, const flow &f) {
    std::string out;
    for (size_t i = 0; i < name_template.size(); i++) {
        char ch = name_template[i];
        if (ch == '%' && i + 1 < name_template.size() && expand_code(f, name_template[i + 1], out)) {
            i++;
            continue;
        }
        out += ch;
    }
    return out;
}

namespace {

const char *const known_codes = "AaBbTtVvCc#%";
bool is_one_of(char code, const char *codes) {
    for (const char *p = codes; *p; p++)
        if (*p == code) return true;
    return false;
}

}  // namespace

bool check_filename_template(const std::string &name_template, std::string *error) {
    const std::string prefix = "Invalid filename_template: " + name_template;
    if (name_template.empty()) {
        *error = "Invalid filename_template: an empty template names no file";
        return false;
    }
    for (size_t i = 0; i < name_template.size(); i++) {
        if (name_template[i] != '%') continue;
        if (i + 1 == name_template.size()) {
            *error = prefix + " cannot end with a %";
            return false;
        }
        char code = name_template[++i];
        if (!is_one_of(code, known_codes)) {
            *error = prefix + "; unknown character: " + code;
            return false;
        }
    }
    return true;
}

namespace {

// What one code of the template can expand to: runs of `chars` of
// `fewest` to `most` characters (most 0: no bound).
struct code_expansion {
    const char *chars;
    size_t fewest;
    size_t most;
};

// Both address forms (IPv4's dotted decimal, IPv6's text, or nothing for
// another family), and the ISO 8601 time of any year, or nothing.
code_expansion expansion_of(char code) {
    switch (code) {
    case 'A':
    case 'B': return {"0123456789abcdefABCDEF.:", 0, 0};
    case 'a':
    case 'b': return {"0123456789", 5, 5};
    case 'T': return {"0123456789-:TZ", 0, 0};
    case 't': return {"-0123456789", 1, 0};
    case 'V': return {"-", 0, 2};
    case 'v':
    case 'c': return {"0123456789", 0, 0};
    case 'C': return {"c", 0, 1};
    case '#': return {"0123456789", 1, 0};
    default: return {"%", 1, 1};
    }
}

// The positions of `name` that some expansion of `code` can end at, from
// each position `ends` holds now.
std::vector<bool> after_code(const std::string &name, const std::vector<bool> &ends, char code) {
    const code_expansion expansion = expansion_of(code);
    std::vector<bool> next(ends.size(), false);
    for (size_t start = 0; start < ends.size(); start++) {
        if (!ends[start]) continue;
        for (size_t length = 0; start + length <= name.size(); length++) {
            if (expansion.most != 0 && length > expansion.most) break;
            if (length > 0 && !strchr(expansion.chars, name[start + length - 1])) break;
            if (length >= expansion.fewest) next[start + length] = true;
        }
    }
    return next;
}

std::vector<bool> after_literal(const std::string &name, const std::vector<bool> &ends, char literal) {
    std::vector<bool> next(ends.size(), false);
    for (size_t start = 0; start < name.size(); start++)
        if (ends[start] && name[start] == literal) next[start + 1] = true;
    return next;
}

}  // namespace

// Every position the template's expansions can reach so far, one code at a
// time, so no template makes the walk go back and try again.
bool template_may_name(const std::string &name_template, const std::string &name) {
    std::vector<bool> ends(name.size() + 1, false);
    ends[0] = true;
    for (size_t i = 0; i < name_template.size(); i++) {
        const char ch = name_template[i];
        if (ch == '%' && i + 1 < name_template.size() && is_one_of(name_template[i + 1], known_codes))
            ends = after_code(name, ends, name_template[++i]);
        else ends = after_literal(name, ends, ch);
    }
    if (ends[name.size()]) return true;
    for (size_t end = 0; end < name.size(); end++)
        if (ends[end] && name[end] == '-') return true;
    return false;
}

void print_filename_template_usage(const std::string &name_template, FILE *out) {
    fputs("Filename template format:\n"
          "  %A - source IP address\n"
          "  %a - source IP port\n"
          "  %B - dest IP address\n"
          "  %b - dest IP port\n"
          "  %T - Timestamp in ISO8601 format\n"
          "  %t - Unix time_t\n"
          "  %V - '--' if VLAN is present\n"
          "  %v - VLAN number if VLAN is present\n"
          "  %C - 'c' if connection_count >0\n"
          "  %c - connection_count if connection_count >0 \n"
          "  %# - always output connection count\n"
          "  %% - Output a '%'\n"
          "\n",
          out);
    fprintf(out, "Default filename template is %s\n", name_template.c_str());
}

namespace {

bool is_address_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; }

// ".NNNNN" at name + at: a port of five digits after its address.
bool port_at(const char *name, size_t at) {
    if (name[at] != '.') return false;
    for (size_t i = 1; i <= 5; i++)
        if (name[at + i] < '0' || name[at + i] > '9') return false;
    return true;
}

}  // namespace

bool has_flow_file_name_shape(const char *name) {
    size_t dash = 0;
    while (is_address_char(name[dash])) dash++;
    if (name[dash] != '-' || dash < 7 || !port_at(name, dash - 6)) return false;
    size_t end = dash + 1;
    while (is_address_char(name[end])) end++;
    for (size_t at = dash + 2; at + 6 <= end; at++)
        if (port_at(name, at)) return true;
    return false;
}
