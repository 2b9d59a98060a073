#include "ftp/ftp_control.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

ftp_endpoint bad_endpoint() {
    ftp_endpoint e;
    e.drop = ftp_drop::bad_address;
    return e;
}

std::string text_of(byte_view view) { return std::string(reinterpret_cast<const char *>(view.data), view.len); }

// A decimal number of at most max, from text at *at; false when there is
// none or it is larger.
bool read_number(const std::string &text, size_t *at, uint64_t max, uint64_t *value) {
    size_t i = *at;
    uint64_t n = 0;
    while (i < text.size() && is_digit(uint8_t(text[i]))) {
        n = n * 10 + uint64_t(text[i] - '0');
        if (n > max) return false;
        i++;
    }
    if (i == *at) return false;
    *at = i;
    *value = n;
    return true;
}

// Six numbers of at most 255 split by commas: h1,h2,h3,h4,p1,p2.
ftp_endpoint six_numbers(const std::string &text, size_t at) {
    ftp_endpoint e;
    uint8_t parts[6];
    for (int i = 0; i < 6; i++) {
        uint64_t n = 0;
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') return bad_endpoint();
            at++;
        }
        while (at < text.size() && text[at] == ' ') at++;
        if (!read_number(text, &at, 255, &n)) return bad_endpoint();
        parts[i] = uint8_t(n);
    }
    e.family = 4;
    e.address = ipaddr::from_ipv4_bytes(parts);
    e.port = uint16_t(parts[4] << 8 | parts[5]);
    return e;
}

// An address of the family in its text form.
bool parse_address(const std::string &text, uint16_t family, ipaddr *address) {
    uint8_t bytes[16] = {};
    const int af = family == 4 ? AF_INET : AF_INET6;
    if (inet_pton(af, text.c_str(), bytes) != 1) return false;
    *address = family == 4 ? ipaddr::from_ipv4_bytes(bytes) : ipaddr(bytes);
    return true;
}

std::string upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

}  // namespace

const char *ftp_drop_name(ftp_drop reason) {
    switch (reason) {
    case ftp_drop::none: return "";
    case ftp_drop::unterminated: return "unterminated";
    case ftp_drop::line_too_long: return "line too long";
    case ftp_drop::not_a_command: return "not a command";
    case ftp_drop::not_a_reply: return "not a reply";
    case ftp_drop::bad_address: return "bad address";
    case ftp_drop::bad_number: return "bad number";
    }
    return "";
}

ftp_line next_ftp_line(byte_view stream, size_t offset) {
    ftp_line line;
    if (offset >= stream.len) {
        line.drop = ftp_drop::unterminated;
        line.next = stream.len;
        return line;
    }
    const byte_view rest = stream.from(offset);
    const void *lf = memchr(rest.data, '\n', rest.len);
    if (!lf) {
        line.drop = ftp_drop::unterminated;
        line.next = stream.len;
        return line;
    }
    size_t len = size_t(static_cast<const uint8_t *>(lf) - rest.data);
    line.next = offset + len + 1;
    if (len > 0 && rest.u8(len - 1) == '\r') len--;
    if (len > max_ftp_line_bytes) line.drop = ftp_drop::line_too_long;
    else line.text = rest.first(len);
    return line;
}

ftp_command parse_ftp_command(byte_view line) {
    ftp_command command;
    size_t i = 0;
    while (i < line.len && i <= 4 && is_letter(line.u8(i))) i++;
    if (i < 3 || i > 4 || (i < line.len && line.u8(i) != ' ')) {
        command.drop = ftp_drop::not_a_command;
        return command;
    }
    command.verb = upper(text_of(line.first(i)));
    if (i < line.len) command.argument = text_of(line.from(i + 1));
    return command;
}

// A reply's lines: "xyz text", or "xyz-text" up to a line "xyz text" of
// the same code (RFC 959 4.2).
ftp_reply next_ftp_reply(byte_view stream, size_t offset) {
    ftp_reply reply;
    ftp_line line = next_ftp_line(stream, offset);
    reply.next = line.next;
    if (line.drop != ftp_drop::none) {
        reply.drop = line.drop;
        return reply;
    }
    const byte_view t = line.text;
    if (t.len < 3 || !is_digit(t.u8(0)) || !is_digit(t.u8(1)) || !is_digit(t.u8(2)) ||
        (t.len > 3 && t.u8(3) != ' ' && t.u8(3) != '-')) {
        reply.drop = ftp_drop::not_a_reply;
        return reply;
    }
    reply.code = unsigned(t.u8(0) - '0') * 100 + unsigned(t.u8(1) - '0') * 10 + unsigned(t.u8(2) - '0');
    reply.text = t.len > 4 ? text_of(t.from(4)) : std::string();
    if (t.len < 4 || t.u8(3) != '-') return reply;
    const std::string last_prefix = text_of(t.first(3)) + " ";
    while (true) {
        line = next_ftp_line(stream, reply.next);
        reply.next = line.next;
        if (line.drop == ftp_drop::unterminated) {
            reply.drop = ftp_drop::unterminated;
            return reply;
        }
        const std::string text = text_of(line.text);
        if (text.compare(0, 4, last_prefix) == 0 || text == last_prefix.substr(0, 3)) {
            if (text.size() > 4) reply.text += "\n" + text.substr(4);
            return reply;
        }
        if (reply.text.size() < max_ftp_line_bytes) reply.text += "\n" + text;
    }
}

ftp_endpoint parse_pasv_reply(const std::string &text) {
    // The numbers are usually in parentheses, but RFC 1123 4.1.2.6 tells a
    // client to look for the first digit.
    for (size_t at = 0; at < text.size(); at++)
        if (is_digit(uint8_t(text[at]))) return six_numbers(text, at);
    return bad_endpoint();
}

ftp_endpoint parse_port_argument(const std::string &arg) {
    size_t at = 0;
    while (at < arg.size() && arg[at] == ' ') at++;
    return six_numbers(arg, at);
}

// RFC 2428: (<d><d><d>port<d>), the delimiter any printable byte.
ftp_endpoint parse_epsv_reply(const std::string &text) {
    const size_t open = text.find('(');
    if (open == std::string::npos || open + 5 > text.size()) return bad_endpoint();
    const char d = text[open + 1];
    if (text[open + 2] != d || text[open + 3] != d) return bad_endpoint();
    size_t at = open + 4;
    uint64_t port = 0;
    if (!read_number(text, &at, 65535, &port) || at >= text.size() || text[at] != d)
        return bad_endpoint();
    ftp_endpoint e;
    e.port = uint16_t(port);
    return e;
}

ftp_endpoint parse_eprt_argument(const std::string &arg) {
    if (arg.size() < 7) return bad_endpoint();
    const char d = arg[0];
    std::vector<std::string> fields;
    size_t start = 1;
    for (size_t i = 1; i < arg.size() && fields.size() < 3; i++)
        if (arg[i] == d) {
            fields.push_back(arg.substr(start, i - start));
            start = i + 1;
        }
    if (fields.size() != 3 || (fields[0] != "1" && fields[0] != "2")) return bad_endpoint();
    ftp_endpoint e;
    e.family = fields[0] == "1" ? 4 : 6;
    size_t at = 0;
    uint64_t port = 0;
    if (!parse_address(fields[1], e.family, &e.address) || !read_number(fields[2], &at, 65535, &port) ||
        at != fields[2].size())
        return bad_endpoint();
    e.port = uint16_t(port);
    return e;
}

ftp_size size_in_reply(unsigned code, const std::string &text) {
    ftp_size size;
    uint64_t n = 0;
    if (code == 213) {
        size_t at = 0;
        if (read_number(text, &at, UINT64_MAX / 10, &n) && (at == text.size() || text[at] == ' ')) size = {true, n};
        return size;
    }
    if (code != 150 && code != 125) return size;
    const size_t close = text.rfind(" bytes)");
    const size_t open = close == std::string::npos ? close : text.rfind('(', close);
    if (open == std::string::npos) return size;
    size_t at = open + 1;
    if (read_number(text, &at, UINT64_MAX / 10, &n) && at == close) size = {true, n};
    return size;
}

const char *ftp_verb_name(ftp_verb verb) {
    switch (verb) {
    case ftp_verb::retr: return "RETR";
    case ftp_verb::stor: return "STOR";
    case ftp_verb::stou: return "STOU";
    case ftp_verb::appe: return "APPE";
    case ftp_verb::list: return "LIST";
    case ftp_verb::nlst: return "NLST";
    case ftp_verb::mlsd: return "MLSD";
    }
    return "";
}

bool ftp_verb_from_server(ftp_verb verb) {
    return verb == ftp_verb::retr || verb == ftp_verb::list || verb == ftp_verb::nlst || verb == ftp_verb::mlsd;
}

const char *ftp_data_mode_name(ftp_data_mode mode) {
    switch (mode) {
    case ftp_data_mode::none: return "";
    case ftp_data_mode::passive: return "passive";
    case ftp_data_mode::active: return "active";
    }
    return "";
}

namespace {

bool is_transfer_verb(const std::string &verb, ftp_verb *out) {
    static const std::pair<const char *, ftp_verb> verbs[] = {
        {"RETR", ftp_verb::retr}, {"STOR", ftp_verb::stor}, {"STOU", ftp_verb::stou}, {"APPE", ftp_verb::appe},
        {"LIST", ftp_verb::list}, {"NLST", ftp_verb::nlst}, {"MLSD", ftp_verb::mlsd}};
    for (const auto &v : verbs)
        if (verb == v.first) {
            *out = v.second;
            return true;
        }
    return false;
}

// A path as a Unix server resolves it against its current directory.
std::string joined_path(const std::string &directory, const std::string &name) {
    if (name.empty()) return directory;
    if (name[0] == '/' || directory.empty()) return name;
    return directory + (directory.back() == '/' ? "" : "/") + name;
}

std::string parent_of(const std::string &directory) {
    const size_t slash = directory.find_last_of('/');
    if (slash == std::string::npos) return directory;
    return slash == 0 ? "/" : directory.substr(0, slash);
}

// The directory a 257 reply names: "quoted", a doubled quote for one.
bool quoted_directory(const std::string &text, std::string *directory) {
    if (text.empty() || text[0] != '"') return false;
    std::string name;
    for (size_t i = 1; i < text.size(); i++) {
        if (text[i] != '"') {
            name += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
            name += '"';
            i++;
            continue;
        }
        *directory = name;
        return true;
    }
    return false;
}

// The state a session carries from command to command.
struct session_state {
    std::string directory;  // as the server last named it (PWD, CWD's 250 "..."), or as CWD changed it
    char type = 'A';
    uint64_t rest = 0;
    ftp_data_mode mode = ftp_data_mode::none;
    ftp_endpoint endpoint;
    std::map<std::string, uint64_t> sizes;  // SIZE's answers, by argument; bounded below
};
constexpr size_t max_sizes_kept = 1024;

class dialogue_walk {
public:
    dialogue_walk(byte_view commands_, byte_view replies_, bool keep_password_)
        : commands(commands_), replies(replies_), keep_password(keep_password_) {}

    ftp_dialogue run() {
        // The greeting (and any 120 before it) comes before any command.
        final_reply();
        while (command_at < commands.len) {
            const ftp_line line = next_ftp_line(commands, command_at);
            command_at = line.next;
            if (line.drop != ftp_drop::none) {
                if (line.drop != ftp_drop::unterminated) out.lines_dropped++;
                continue;
            }
            const ftp_command command = parse_ftp_command(line.text);
            if (command.drop != ftp_drop::none) {
                out.lines_dropped++;
                continue;
            }
            out.commands++;
            take(command);
        }
        return out;
    }

private:
    byte_view commands, replies;
    bool keep_password;
    size_t command_at = 0, reply_at = 0;
    session_state state;
    ftp_dialogue out;
    unsigned preliminary = 0;  // the last 1xx before the final reply
    ftp_size preliminary_size;

    // The next final reply, past the preliminary ones; code 0 when the
    // replies end first.
    ftp_reply final_reply() {
        preliminary = 0;
        preliminary_size = ftp_size();
        while (reply_at < replies.len) {
            ftp_reply reply = next_ftp_reply(replies, reply_at);
            reply_at = reply.next;
            if (reply.drop == ftp_drop::unterminated) break;
            if (reply.drop != ftp_drop::none) {
                out.lines_dropped++;
                continue;
            }
            if (reply.code >= 200) return reply;
            preliminary = reply.code;
            if (!preliminary_size.has) preliminary_size = size_in_reply(reply.code, reply.text);
        }
        return ftp_reply();
    }

    void take(const ftp_command &c) {
        const ftp_reply reply = final_reply();
        const bool ok = reply.code >= 200 && reply.code < 400;
        ftp_verb verb;
        if (is_transfer_verb(c.verb, &verb)) {
            transfer(verb, c.argument, reply);
            return;
        }
        if (c.verb == "USER") {
            out.user = c.argument;
            out.password_sent = false;
            out.password.clear();
        } else if (c.verb == "PASS") {
            out.password_sent = true;
            if (keep_password) out.password = c.argument;
        } else if ((c.verb == "CWD" || c.verb == "XCWD") && ok) {
            if (!quoted_directory(reply.text, &state.directory))
                state.directory = joined_path(state.directory, c.argument);
        } else if ((c.verb == "CDUP" || c.verb == "XCUP") && ok) {
            if (!quoted_directory(reply.text, &state.directory)) state.directory = parent_of(state.directory);
        } else if ((c.verb == "PWD" || c.verb == "XPWD") && reply.code == 257) {
            quoted_directory(reply.text, &state.directory);
        } else if (c.verb == "TYPE" && ok && !c.argument.empty()) {
            state.type = upper(c.argument.substr(0, 1))[0];
        } else if (c.verb == "REST" && reply.code == 350) {
            size_t at = 0;
            uint64_t offset = 0;
            if (read_number(c.argument, &at, UINT64_MAX / 10, &offset)) state.rest = offset;
        } else if (c.verb == "SIZE") {
            const ftp_size size = size_in_reply(reply.code, reply.text);
            if (size.has && (state.sizes.size() < max_sizes_kept || state.sizes.count(c.argument)))
                state.sizes[c.argument] = size.bytes;
        } else {
            data_address(c, reply);
        }
    }

    void data_address(const ftp_command &c, const ftp_reply &reply) {
        ftp_endpoint e;
        ftp_data_mode mode = ftp_data_mode::passive;
        if (c.verb == "PASV" && reply.code == 227) e = parse_pasv_reply(reply.text);
        else if (c.verb == "EPSV" && reply.code == 229) e = parse_epsv_reply(reply.text);
        else if (c.verb == "PORT" && reply.code == 200) (e = parse_port_argument(c.argument)), mode = ftp_data_mode::active;
        else if (c.verb == "EPRT" && reply.code == 200) (e = parse_eprt_argument(c.argument)), mode = ftp_data_mode::active;
        else return;
        if (e.drop != ftp_drop::none) return;
        state.mode = mode;
        state.endpoint = e;
    }

    void transfer(ftp_verb verb, const std::string &argument, const ftp_reply &reply) {
        const uint64_t rest = state.rest;
        state.rest = 0;  // REST applies to the transfer command right after it
        if (preliminary == 0 && reply.code >= 400) return;  // refused: no data connection was made
        if (out.transfers.size() >= max_ftp_transfers) {
            out.transfers_not_kept++;
            return;
        }
        ftp_transfer_plan plan;
        plan.verb = verb;
        plan.argument = argument;
        plan.path = joined_path(state.directory, argument);
        plan.type = state.type;
        plan.rest = rest;
        plan.mode = state.mode;
        plan.endpoint = state.endpoint;
        plan.size = preliminary_size;
        const auto known = state.sizes.find(argument);
        if (!plan.size.has && known != state.sizes.end() && verb == ftp_verb::retr) plan.size = {true, known->second};
        plan.first_reply = preliminary;
        plan.final_reply = reply.code;
        plan.final_text = reply.text;
        out.transfers.push_back(plan);
    }
};

}  // namespace

ftp_dialogue read_ftp_dialogue(byte_view commands, byte_view replies, bool keep_password) {
    return dialogue_walk(commands, replies, keep_password).run();
}
