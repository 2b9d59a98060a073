// The client direction of an SMTP session (RFC 5321), walked for the
// messages it sent: DATA with its dot-stuffing undone and the closing
// "." line left off, BDAT chunks (RFC 3030) joined by their sizes, the
// envelope of each, the name AUTH gave, and where STARTTLS turned the rest
// of the connection into TLS. A pure function over the flow file's bytes:
// a message is the list of file ranges that make it, so a carver copies
// them as they lie, holes and all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"

// Bounds on what a hostile session can make a walk keep.
constexpr size_t smtp_max_messages = 100000;
constexpr size_t smtp_max_ranges = 1 << 16;         // ranges of one message: a dot-stuffed line adds one
constexpr size_t smtp_max_envelope_bytes = 1024;    // one MAIL FROM or RCPT TO address
constexpr size_t smtp_max_recipients = 1000;        // RCPT TO kept for one message

// Why a message is not whole.
enum class smtp_message_end : uint8_t {
    complete,       // its "." line or BDAT LAST was read
    unterminated,   // the flow ends inside it
    too_many_ranges, // smtp_max_ranges reached: the rest of it is not carved
    reset,          // RSET or a new transaction came between BDAT chunks without LAST
};
const char *smtp_message_end_name(smtp_message_end end);

struct smtp_message {
    const char *command = "DATA";     // "DATA" or "BDAT"
    uint64_t command_offset = 0;      // where in the flow file its (first) command starts
    std::vector<byte_span> ranges;    // of the flow file, in order: the message's bytes
    uint64_t length = 0;              // the sum of their lengths
    smtp_message_end end = smtp_message_end::complete;
    bool resumed_after_hole = false;  // its framing was guessed past a hole
    std::string mail_from;            // the envelope: MAIL FROM's reverse path, as sent
    std::vector<std::string> rcpt_to; // RCPT TO's forward paths
};

struct smtp_session {
    std::vector<smtp_message> messages;
    std::string user;                 // the name AUTH PLAIN, LOGIN or CRAM-MD5 gave; "" when none
    std::string auth_mechanism;       // "PLAIN", "LOGIN", ... as sent (upper case)
    bool starttls = false;            // the client asked for TLS: what follows is no SMTP
    uint64_t starttls_offset = 0;     // where in the flow file the TLS bytes begin
    bool messages_capped = false;     // smtp_max_messages reached: later ones are not listed
};

// Whether a flow's first bytes are an SMTP (or LMTP) client's greeting:
// EHLO, HELO or LHLO and a space, in any case.
bool starts_smtp_client(byte_view start);

// The session that flow (the client's bytes) holds; holes (sorted) are
// the stretches the capture never had. A hole where a command stood is
// passed as best the bytes after it allow: a lost BDAT line by the next
// BDAT command, a lost DATA line by data lines that are no command. The
// message then holds the hole and says so through its coverage.
smtp_session walk_smtp_client(byte_view flow, const std::vector<byte_span> &holes = {});
