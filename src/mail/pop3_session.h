// A POP3 session (RFC 1939) walked from both directions: the client's
// commands in order, each answered by the server's next response, so that
// a RETR's multi-line answer is told from LIST's, UIDL's, TOP's and CAPA's
// by the command it answers, not by its look. The message of each RETR
// answered +OK is the list of ranges of the server's flow file that make
// it, dot-stuffing undone and the closing "." line left off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "mail/smtp_session.h"

constexpr size_t pop3_max_messages = 100000;

struct pop3_message {
    std::string command;            // "RETR 3", as sent (at most 64 bytes)
    uint64_t response_offset = 0;   // where in the server's file its +OK line starts
    std::vector<byte_span> ranges;  // of the server's flow file
    uint64_t length = 0;
    smtp_message_end end = smtp_message_end::complete;
};

struct pop3_session {
    std::vector<pop3_message> messages;
    std::string user;        // USER's or APOP's name; "" when none was given
    bool stls = false;       // the client asked for TLS and the server agreed
    uint64_t stls_offset = 0;  // where in the client's file the TLS bytes begin
    bool messages_capped = false;
    bool unanswered = false;   // the server's file ends before every command was answered
};

// Whether a flow's first bytes are a POP3 server's greeting ("+OK").
bool starts_pop3_server(byte_view start);
// Whether they are a POP3 client's first command.
bool starts_pop3_client(byte_view start);

// The session of the two directions. A hole in a multi-line answer is
// zeros that the walk passes to its "." line; the message then says so
// through its coverage.
pop3_session walk_pop3(byte_view client, byte_view server);
