// Mail messages carved from a flow as objects: each message as sent, a
// "<flow>-SMTP-N.eml" (or -POP3-N.eml) file, then its MIME parts with their transfer
// encodings undone (the MIME path HTTP multipart bodies take), and the
// header fields a responder searches by, as values for the flow's record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/http_objects.h"
#include "http/http_settings.h"
#include "mail/imap_session.h"
#include "mail/pop3_session.h"
#include "mail/smtp_session.h"

class file_ring;
class output_directory;

// What the message's own header says, encoded words decoded, as sent
// otherwise: the reports escape them.
struct mail_header_facts {
    std::string from, to, subject, message_id, date;
    std::string content_type;  // without parameters, lower case
    bool header_ended = true;  // a blank line ended the header block
};

struct mail_message {
    unsigned index = 0;            // N in <flow>-SMTP-N.eml, from 1 in the flow's order
    const char *protocol = "smtp";  // or "pop3", "imap"
    const char *command = "";      // "DATA", "BDAT", "RETR", "FETCH"
    std::string user;              // the session's authenticated name; "" when none was given
    std::string mail_from;         // the envelope
    std::vector<std::string> rcpt_to;
    mail_header_facts header;
    const char *end = "complete";  // how its framing ended (smtp_message_end_name)
    bool damaged = false;          // its bytes touch a hole or a cut, or its framing was not whole
    bool resumed_after_hole = false;  // a command was lost in a hole: its framing is a best guess
    multipart_summary multipart;
    std::vector<carved_object> objects;  // the "message" first, then its "part"s
};

// The session's own facts, for the record after its messages.
struct mail_session_facts {
    const char *protocol = "smtp";
    uint64_t messages = 0;
    std::string user;
    std::string auth_mechanism;
    bool starttls = false;
    uint64_t starttls_offset = 0;
    bool messages_capped = false;
    bool interrupted = false;  // a termination request cut the carving short
};

typedef std::function<void(const mail_message &message)> mail_message_sink;

// Carves every message of the SMTP client flow at flow_path, mapped as
// flow, each handed to each as it is made.
mail_session_facts carve_smtp_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, const mail_message_sink &each);

// Carves every message the POP3 server flow at flow_path (mapped as flow)
// sent in answer to a RETR of client, its other direction's bytes, as
// <flow>-POP3-N.eml.
mail_session_facts carve_pop3_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, byte_view client, const mail_message_sink &each);

// Carves every message the IMAP server flow at flow_path sent as a FETCH's
// BODY[] (or RFC822) literal, as <flow>-IMAP-N.eml; client, its other
// direction's bytes (empty when the capture lacks it), names the user.
mail_session_facts carve_imap_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, byte_view client, const mail_message_sink &each);

// The flow ranges that hold [span) of an object laid end to end from ranges.
std::vector<byte_span> ranges_within(const std::vector<byte_span> &ranges, byte_span span);

// An earlier run's messages and their parts beside the flow file, removed.
void remove_stale_mail_objects(const output_directory &directory, const std::string &flow_path);
