#include "mail/smtp_session.h"

#include <cstring>

#include "mail/mail_lines.h"
#include "mime/mime_transfer.h"

namespace {

// The argument after the command word and one space, without its line end.
std::string argument_of(byte_view line, size_t word_len, size_t cap) {
    if (line.len <= word_len + 1) return std::string();
    std::string text = mail_line_text(byte_view{line.data + word_len + 1, line.len - word_len - 1}, cap);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

std::string base64_text(const std::string &encoded) {
    std::string out;
    const byte_view in{reinterpret_cast<const uint8_t *>(encoded.data()), encoded.size()};
    decode_base64(in, [&out](const uint8_t *data, size_t len) {
        out.append(reinterpret_cast<const char *>(data), len);
        return out.size() < smtp_max_envelope_bytes;
    });
    return out.substr(0, smtp_max_envelope_bytes);
}

// RFC 4616: authzid NUL authcid NUL passwd; only authcid is kept.
std::string plain_user(const std::string &encoded) {
    const std::string decoded = base64_text(encoded);
    const size_t first = decoded.find('\0');
    if (first == std::string::npos) return std::string();
    const size_t second = decoded.find('\0', first + 1);
    return decoded.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// MAIL FROM:<path> and RCPT TO:<path>: the path as sent, brackets kept off.
std::string path_of(byte_view line, size_t prefix_len) {
    std::string text = mail_line_text(byte_view{line.data + prefix_len, line.len - prefix_len}, smtp_max_envelope_bytes);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (!text.empty() && text.front() == '<') {
        const size_t close = text.find('>');
        return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return text.substr(0, text.find(' '));
}

// What a walk is in the middle of.
enum class awaiting : uint8_t { command, auth_plain, auth_login_user, auth_cram, auth_secret };

class smtp_walker {
public:
    smtp_walker(byte_view flow_, const std::vector<byte_span> &holes_) : flow(flow_), holes(holes_) {}
    smtp_session walk();

private:
    void command(byte_view line);
    void auth(byte_view line);
    uint64_t data(uint64_t at);
    uint64_t skip_past_terminator(uint64_t at) const;
    uint64_t hole_end_at(uint64_t at);
    uint64_t next_terminator(uint64_t from) const;
    uint64_t next_bdat_command(uint64_t from, uint64_t before) const;
    uint64_t past_hole(uint64_t at, uint64_t hole_end);
    uint64_t bdat(byte_view line, uint64_t at);
    void finish_message(smtp_message_end end);
    smtp_message &current() {
        if (!in_message) {
            pending.ranges.clear();
            pending.length = 0;
            pending.resumed_after_hole = false;
            in_message = true;
        }
        return pending;
    }

    byte_view flow;
    const std::vector<byte_span> &holes;
    size_t next_hole = 0;  // the first hole not wholly behind the walk
    smtp_session session;
    smtp_message pending;  // the envelope being built, and a BDAT message between its chunks
    bool in_message = false;
    bool in_bdat = false;
    awaiting next = awaiting::command;
    uint64_t line_start = 0;
};

void smtp_walker::finish_message(smtp_message_end end) {
    if (!in_message) return;
    pending.end = end;
    if (session.messages.size() < smtp_max_messages) session.messages.push_back(pending);
    else session.messages_capped = true;
    in_message = false;
    in_bdat = false;
    pending.ranges.clear();
    pending.length = 0;
    pending.mail_from.clear();  // a transaction ends with its message
    pending.rcpt_to.clear();
}

// The lines after DATA up to the one that is a lone ".": a line's leading
// dot was added by the client, so it is left off.
uint64_t smtp_walker::data(uint64_t at) {
    smtp_message &message = current();
    message.command = "DATA";
    message.command_offset = line_start;
    in_bdat = false;
    while (at < flow.len) {
        const byte_view line = mail_line_at(flow, at);
        const bool dotted = line.data[0] == '.';
        if (dotted && (line.len == 1 || (line.len == 2 && line.data[1] == '\n') ||
                       (line.len == 3 && line.data[1] == '\r' && line.data[2] == '\n'))) {
            if (line.len == 1) break;  // a "." the flow ends on, without its line end
            finish_message(smtp_message_end::complete);
            return at + line.len;
        }
        const uint64_t skip = dotted ? 1 : 0;
        if (dotted && message.ranges.size() >= smtp_max_ranges) {
            finish_message(smtp_message_end::too_many_ranges);
            return skip_past_terminator(at);
        }
        add_message_range(message.ranges, &message.length, at + skip, line.len - skip);
        at += line.len;
    }
    finish_message(smtp_message_end::unterminated);
    return flow.len;
}

// Past the "." line that ends the data at or after at (a line start); the
// flow's end when there is none.
uint64_t smtp_walker::skip_past_terminator(uint64_t at) const {
    while (at < flow.len) {
        const byte_view line = mail_line_at(flow, at);
        at += line.len;
        if (line.data[0] == '.' && (line.len == 2 || (line.len == 3 && line.data[1] == '\r'))) return at;
    }
    return flow.len;
}

// The end of the hole at, or 0 when at lies in none. The walk only goes
// forward, so the holes behind it are passed once.
uint64_t smtp_walker::hole_end_at(uint64_t at) {
    while (next_hole < holes.size() && holes[next_hole].offset + holes[next_hole].len <= at) next_hole++;
    if (next_hole < holes.size() && holes[next_hole].offset <= at) return holes[next_hole].offset + holes[next_hole].len;
    return 0;
}

// Where the next line that is a lone "." starts at or after from; the
// flow's end when there is none.
uint64_t smtp_walker::next_terminator(uint64_t from) const {
    for (uint64_t at = from; at < flow.len;) {
        const void *found = memmem(flow.data + at, size_t(flow.len - at), "\n.", 2);
        if (!found) break;
        const uint64_t dot = uint64_t(static_cast<const uint8_t *>(found) - flow.data) + 1;
        if (dot + 1 < flow.len && (flow.data[dot + 1] == '\n' || flow.data[dot + 1] == '\r')) return dot;
        at = dot;
    }
    return flow.len;
}

// Where the next "BDAT <digits>" command starts at or after from: chunk
// bytes run into it with no line end, so it is looked for anywhere.
uint64_t smtp_walker::next_bdat_command(uint64_t from, uint64_t before) const {
    static const char word[] = "BDAT ";
    for (uint64_t at = from; at + 6 < before; at++) {
        const void *found = memmem(flow.data + at, size_t(before - at), word, 5);
        if (!found) break;
        at = uint64_t(static_cast<const uint8_t *>(found) - flow.data);
        if (at + 5 < before && flow.data[at + 5] >= '0' && flow.data[at + 5] <= '9') return at;
    }
    return flow.len;
}

bool is_command_line(byte_view line) {
    static const char *const verbs[] = {"HELO", "EHLO", "LHLO", "MAIL", "RCPT", "DATA", "BDAT", "RSET",
                                        "NOOP", "QUIT", "VRFY", "EXPN", "HELP", "AUTH", "STARTTLS"};
    for (const char *verb : verbs)
        if (starts_with_command(line, verb)) return true;
    return false;
}

// A command was lost in the hole at at: where the walk goes on. Outside a
// message, a command right after the hole says only commands were lost.
// Else, between BDAT chunks or where a BDAT command lies ahead before any
// "." line, the lost bytes and those up to that command are chunk bytes;
// otherwise DATA was lost, and the data lines after it are the message.
uint64_t smtp_walker::past_hole(uint64_t at, uint64_t hole_end) {
    const void *lf = memchr(flow.data + hole_end, '\n', size_t(flow.len - hole_end));
    const uint64_t next_line = lf ? uint64_t(static_cast<const uint8_t *>(lf) - flow.data) + 1 : flow.len;
    if (!in_bdat) {
        // The hole ends at a line's start or inside one: a command there
        // or on the next line says only commands were lost.
        if (hole_end == flow.len || is_command_line(mail_line_at(flow, hole_end))) return hole_end;
        if (next_line >= flow.len || is_command_line(mail_line_at(flow, next_line))) return next_line;
    }
    // Looked for no further than DATA would read, so that each hole costs
    // the bytes the walk then passes anyway.
    const uint64_t bdat_at = next_bdat_command(hole_end, in_bdat ? flow.len : next_terminator(hole_end));
    if (in_bdat || bdat_at < flow.len) {
        smtp_message &message = current();
        if (!in_bdat) {
            message.command = "BDAT";
            message.command_offset = at;
            in_bdat = true;
        }
        message.resumed_after_hole = true;
        add_message_range(message.ranges, &message.length, at, bdat_at - at);
        if (bdat_at == flow.len) finish_message(smtp_message_end::unterminated);
        return bdat_at;
    }
    line_start = at;
    current().resumed_after_hole = true;
    return data(at);
}

// BDAT size [LAST]: the chunk's bytes follow the line, exactly size of them.
uint64_t smtp_walker::bdat(byte_view line, uint64_t at) {
    const std::string argument = argument_of(line, 4, 64);
    uint64_t size = 0;
    size_t digits = 0;
    while (digits < argument.size() && argument[digits] >= '0' && argument[digits] <= '9' && digits < 19)
        size = size * 10 + uint64_t(argument[digits++] - '0');
    if (digits == 0) return at;  // no size: nothing follows that the walk could frame
    const bool last = argument.find(" LAST") != std::string::npos || argument.find(" last") != std::string::npos;
    smtp_message &message = current();
    if (!in_bdat) {
        message.command = "BDAT";
        message.command_offset = line_start;
        in_bdat = true;
    }
    const uint64_t available = flow.len - at;
    const uint64_t taken = size < available ? size : available;
    if (message.ranges.size() >= smtp_max_ranges) {
        finish_message(smtp_message_end::too_many_ranges);
        return at + taken;
    }
    add_message_range(message.ranges, &message.length, at, taken);
    if (taken < size) finish_message(smtp_message_end::unterminated);
    else if (last) finish_message(smtp_message_end::complete);
    return at + taken;
}

// What the client sent after AUTH: base64 lines, of which only the name is kept.
void smtp_walker::auth(byte_view line) {
    const std::string encoded = mail_line_text(line, 4 * smtp_max_envelope_bytes);
    const awaiting was = next;
    next = awaiting::command;
    if (encoded == "*") return;  // the client cancelled the exchange
    if (was == awaiting::auth_plain) session.user = plain_user(encoded);
    else if (was == awaiting::auth_login_user) {
        session.user = base64_text(encoded);
        next = awaiting::auth_secret;
    } else if (was == awaiting::auth_cram) {
        const std::string decoded = base64_text(encoded);
        session.user = decoded.substr(0, decoded.rfind(' '));
    }
}

void smtp_walker::command(byte_view line) {
    if (starts_with_command(line, "AUTH")) {
        const std::string argument = argument_of(line, 4, 4 * smtp_max_envelope_bytes);
        const size_t space = argument.find(' ');
        std::string mechanism = argument.substr(0, space);
        for (char &c : mechanism)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        const std::string initial = space == std::string::npos ? std::string() : argument.substr(space + 1);
        session.auth_mechanism = mechanism.substr(0, 32);
        if (mechanism == "PLAIN") {
            if (initial.empty()) next = awaiting::auth_plain;
            else session.user = plain_user(initial);
        } else if (mechanism == "LOGIN") {
            if (initial.empty()) next = awaiting::auth_login_user;
            else {
                session.user = base64_text(initial);
                next = awaiting::auth_secret;
            }
        } else if (mechanism == "CRAM-MD5") {
            next = awaiting::auth_cram;
        }
    } else if (starts_with_command(line, "MAIL")) {
        if (in_bdat) finish_message(smtp_message_end::reset);
        pending.mail_from.clear();
        pending.rcpt_to.clear();
        const char *colon = static_cast<const char *>(memchr(line.data, ':', line.len));
        if (colon) pending.mail_from = path_of(line, size_t(colon - reinterpret_cast<const char *>(line.data)) + 1);
    } else if (starts_with_command(line, "RCPT")) {
        const char *colon = static_cast<const char *>(memchr(line.data, ':', line.len));
        if (colon && pending.rcpt_to.size() < smtp_max_recipients)
            pending.rcpt_to.push_back(path_of(line, size_t(colon - reinterpret_cast<const char *>(line.data)) + 1));
    } else if (starts_with_command(line, "RSET")) {
        if (in_bdat) finish_message(smtp_message_end::reset);
        pending.mail_from.clear();
        pending.rcpt_to.clear();
    }
}

smtp_session smtp_walker::walk() {
    uint64_t at = 0;
    while (at < flow.len) {
        line_start = at;
        if (const uint64_t hole_end = next == awaiting::command ? hole_end_at(at) : 0) {
            at = past_hole(at, hole_end);
            continue;
        }
        const byte_view line = mail_line_at(flow, at);
        at += line.len;
        if (next != awaiting::command) {
            if (next == awaiting::auth_secret) next = awaiting::command;  // a password: never kept
            else auth(line);
            continue;
        }
        if (starts_with_command(line, "DATA")) {
            at = data(at);
        } else if (starts_with_command(line, "BDAT")) {
            at = bdat(line, at);
        } else if (starts_with_command(line, "STARTTLS")) {
            session.starttls = true;
            session.starttls_offset = at;
            break;
        } else {
            command(line);
        }
    }
    finish_message(smtp_message_end::unterminated);
    return session;
}

}  // namespace

const char *smtp_message_end_name(smtp_message_end end) {
    switch (end) {
    case smtp_message_end::complete: return "complete";
    case smtp_message_end::unterminated: return "unterminated";
    case smtp_message_end::too_many_ranges: return "too_many_ranges";
    case smtp_message_end::reset: return "reset";
    }
    return "complete";
}

bool starts_smtp_client(byte_view start) {
    return starts_with_command(start, "EHLO") || starts_with_command(start, "HELO") || starts_with_command(start, "LHLO");
}

smtp_session walk_smtp_client(byte_view flow, const std::vector<byte_span> &holes) {
    return smtp_walker(flow, holes).walk();
}
