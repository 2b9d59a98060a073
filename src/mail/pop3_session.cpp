#include "mail/pop3_session.h"

#include <cstring>

#include "mail/mail_lines.h"

namespace {

bool is_lone_dot(byte_view line) {
    return line.data[0] == '.' &&
           (line.len == 2 ? line.data[1] == '\n' : line.len == 3 && line.data[1] == '\r' && line.data[2] == '\n');
}

// Whether the command's +OK answer runs to a "." line: RETR and TOP
// always, LIST and UIDL without an argument, CAPA.
bool answers_multi_line(byte_view command) {
    const std::string text = mail_line_text(command, 64);
    const bool has_argument =
        text.find(' ') != std::string::npos && text.find_first_not_of(' ', text.find(' ')) != std::string::npos;
    if (starts_with_command(command, "RETR") || starts_with_command(command, "TOP") ||
        starts_with_command(command, "CAPA"))
        return true;
    return (starts_with_command(command, "LIST") || starts_with_command(command, "UIDL")) && !has_argument;
}

// The lines of a multi-line answer from at to its "." line, into message
// when it is kept; where the server's walk goes on.
uint64_t read_multi_line(byte_view server, uint64_t at, pop3_message *message) {
    while (at < server.len) {
        const byte_view line = mail_line_at(server, at);
        if (is_lone_dot(line)) return at + line.len;
        if (message) {
            if (message->ranges.size() >= smtp_max_ranges && line.data[0] == '.') {
                message->end = smtp_message_end::too_many_ranges;
                message = nullptr;
            } else {
                const uint64_t skip = line.data[0] == '.' ? 1 : 0;
                add_message_range(message->ranges, &message->length, at + skip, line.len - skip);
            }
        }
        at += line.len;
    }
    if (message) message->end = smtp_message_end::unterminated;
    return server.len;
}

}  // namespace

bool starts_pop3_server(byte_view start) { return start.len >= 3 && memcmp(start.data, "+OK", 3) == 0; }

bool starts_pop3_client(byte_view start) {
    for (const char *verb : {"CAPA", "USER", "APOP", "AUTH", "STLS", "QUIT", "STAT", "LIST", "RETR", "UIDL"})
        if (starts_with_command(start, verb)) return true;
    return false;
}

pop3_session walk_pop3(byte_view client, byte_view server) {
    pop3_session session;
    uint64_t server_at = 0;
    if (server.len == 0 || !starts_pop3_server(server)) return session;
    server_at = mail_line_at(server, 0).len;  // the greeting
    bool in_auth = false;                     // a SASL exchange: "+ " challenges until +OK or -ERR
    for (uint64_t client_at = 0; client_at < client.len;) {
        const byte_view command = mail_line_at(client, client_at);
        client_at += command.len;
        if (server_at >= server.len) {
            session.unanswered = true;
            break;
        }
        const byte_view reply = mail_line_at(server, server_at);
        server_at += reply.len;
        const bool ok = reply.len >= 3 && memcmp(reply.data, "+OK", 3) == 0;
        if (in_auth || starts_with_command(command, "AUTH")) {
            // A challenge ("+ ...") asks for the client's next line.
            in_auth = reply.len >= 2 && reply.data[0] == '+' && reply.data[1] == ' ';
            if (!in_auth && ok && starts_with_command(command, "AUTH") &&
                mail_line_text(command, 64).find(' ') == std::string::npos)
                server_at = read_multi_line(server, server_at, nullptr);  // AUTH alone lists the mechanisms
            continue;
        }
        if (starts_with_command(command, "USER") || starts_with_command(command, "APOP")) {
            // "USER" alone names no one: the name is what follows "USER ".
            const std::string line = mail_line_text(command, smtp_max_envelope_bytes);
            std::string name = line.size() > 5 ? line.substr(5) : std::string();
            if (starts_with_command(command, "APOP")) name = name.substr(0, name.rfind(' '));
            session.user = name;
        }
        if (starts_with_command(command, "STLS") && ok) {
            session.stls = true;
            session.stls_offset = client_at;
            break;
        }
        if (!ok || !answers_multi_line(command)) continue;
        if (!starts_with_command(command, "RETR")) {
            server_at = read_multi_line(server, server_at, nullptr);
            continue;
        }
        pop3_message message;
        message.command = mail_line_text(command, 64);
        message.response_offset = server_at - reply.len;
        server_at = read_multi_line(server, server_at, &message);
        if (session.messages.size() < pop3_max_messages) session.messages.push_back(message);
        else session.messages_capped = true;
    }
    return session;
}
