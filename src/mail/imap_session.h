// An IMAP server's direction (RFC 9051) walked for the messages it sent:
// a literal ({n}, or {n+} and ~{n} as sent by extensions) is read by its
// byte count wherever it stands, and one that is the value of a FETCH
// response's BODY[] (BODY[]<origin>, BINARY[], RFC822) item is a message.
// The client's direction, when given, names the user LOGIN gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "mail/smtp_session.h"

constexpr size_t imap_max_messages = 100000;

struct imap_message {
    std::string item;              // "BODY[]", "RFC822", as sent (at most 64 bytes)
    uint64_t response_offset = 0;  // where the FETCH line starts in the server's file
    byte_span literal;             // the message's bytes in the server's file
    smtp_message_end end = smtp_message_end::complete;  // unterminated: the flow ends inside it
};

struct imap_session {
    std::vector<imap_message> messages;
    std::string user;  // LOGIN's name; "" when none was given
    bool starttls = false;
    bool messages_capped = false;
};

// Whether a flow's first bytes are an IMAP server's greeting ("* OK" or "* PREAUTH").
bool starts_imap_server(byte_view start);
// Whether they are an IMAP client's first command: a tag, a space, a command.
bool starts_imap_client(byte_view start);

imap_session walk_imap(byte_view client, byte_view server);
