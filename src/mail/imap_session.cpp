#include "mail/imap_session.h"

#include <cstring>

#include "mail/mail_lines.h"

namespace {

// A literal's announcement ending the line: "{n}", "{n+}", "~{n}"; the
// count and where the announcement starts, or false.
bool literal_at_end(byte_view line, uint64_t *count, size_t *start) {
    size_t end = line.len;
    while (end && (line.data[end - 1] == '\n' || line.data[end - 1] == '\r')) end--;
    if (end < 3 || line.data[end - 1] != '}') return false;
    size_t at = end - 1;
    if (at && line.data[at - 1] == '+') at--;
    size_t digits_end = at;
    while (at && line.data[at - 1] >= '0' && line.data[at - 1] <= '9') at--;
    if (at == digits_end || digits_end - at > 19 || !at || line.data[at - 1] != '{') return false;
    uint64_t n = 0;
    for (size_t i = at; i < digits_end; i++) n = n * 10 + uint64_t(line.data[i] - '0');
    *count = n;
    *start = at - 1;
    if (*start && line.data[*start - 1] == '~') (*start)--;
    return true;
}

// The FETCH item a literal is the value of: the word before it, when it
// is a whole message's.
std::string message_item(byte_view before) {
    std::string text(reinterpret_cast<const char *>(before.data), before.len);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const size_t space = text.find_last_of(" (");
    std::string item = text.substr(space == std::string::npos ? 0 : space + 1);
    std::string upper = item;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    const bool whole = upper == "RFC822" || upper.compare(0, 6, "BODY[]") == 0 || upper.compare(0, 8, "BINARY[]") == 0;
    return whole ? item.substr(0, 64) : std::string();
}

// LOGIN's user: an atom or a quoted string (a literal name is not read).
std::string login_user(byte_view line) {
    const std::string text = mail_line_text(line, 4 * smtp_max_envelope_bytes);
    const size_t tag_end = text.find(' ');
    if (tag_end == std::string::npos) return std::string();
    const std::string rest = text.substr(tag_end + 1);
    if (!starts_with_command(byte_view{reinterpret_cast<const uint8_t *>(rest.data()), rest.size()}, "LOGIN"))
        return std::string();
    std::string args = rest.size() > 6 ? rest.substr(6) : std::string();
    if (!args.empty() && args[0] == '"') {
        std::string name;
        for (size_t i = 1; i < args.size() && args[i] != '"'; i++) {
            if (args[i] == '\\' && i + 1 < args.size()) i++;
            name += args[i];
        }
        return name.substr(0, smtp_max_envelope_bytes);
    }
    return args.substr(0, args.find(' ')).substr(0, smtp_max_envelope_bytes);
}

void read_client(byte_view client, imap_session &session) {
    for (uint64_t at = 0; at < client.len;) {
        const byte_view line = mail_line_at(client, at);
        at += line.len;
        if (session.user.empty()) session.user = login_user(line);
        const std::string text = mail_line_text(line, 64);
        const size_t space = text.find(' ');
        if (space != std::string::npos &&
            starts_with_command(byte_view{line.data + space + 1, line.len - space - 1}, "STARTTLS"))
            session.starttls = true;
        uint64_t count = 0;
        size_t start = 0;
        if (literal_at_end(line, &count, &start)) at += count < client.len - at ? count : client.len - at;
        if (session.starttls) return;
    }
}

}  // namespace

bool starts_imap_server(byte_view start) {
    return (start.len >= 4 && memcmp(start.data, "* OK", 4) == 0) ||
           (start.len >= 9 && memcmp(start.data, "* PREAUTH", 9) == 0);
}

bool starts_imap_client(byte_view start) {
    const void *space = memchr(start.data, ' ', start.len < 32 ? start.len : 32);
    if (!space || space == start.data) return false;
    const size_t at = size_t(static_cast<const uint8_t *>(space) - start.data) + 1;
    const byte_view command{start.data + at, start.len - at};
    for (const char *verb : {"CAPABILITY", "LOGIN", "AUTHENTICATE", "STARTTLS", "ID", "NOOP", "ENABLE"})
        if (starts_with_command(command, verb)) return true;
    return false;
}

imap_session walk_imap(byte_view client, byte_view server) {
    imap_session session;
    if (client.len) read_client(client, session);
    uint64_t line_start = 0;  // of the response the literal belongs to
    for (uint64_t at = 0; at < server.len;) {
        const byte_view line = mail_line_at(server, at);
        if (line.len >= 2 && line.data[0] == '*' && line.data[1] == ' ') line_start = at;
        at += line.len;
        uint64_t count = 0;
        size_t start = 0;
        if (!literal_at_end(line, &count, &start)) continue;
        const uint64_t available = server.len - at, taken = count < available ? count : available;
        const std::string item = message_item(byte_view{line.data, start});
        if (!item.empty()) {
            imap_message message;
            message.item = item;
            message.response_offset = line_start;
            message.literal = byte_span{at, taken};
            if (taken < count) message.end = smtp_message_end::unterminated;
            if (session.messages.size() < imap_max_messages) session.messages.push_back(message);
            else session.messages_capped = true;
        }
        at += taken;
    }
    return session;
}
