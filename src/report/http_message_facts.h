// The facts of one carved HTTP message that a record gives with one of its
// objects, and those of an HTTP/2 stream and connection, as named values:
// both report writers take them from here, so the XML attributes and the
// JSON fields cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_objects.h"
#include "http2/h2_objects.h"
#include "http3/h3_objects.h"
#include "mail/mail_objects.h"
#include "smb/smb_connection.h"

struct message_fact {
    enum class kind {
        text,     // from the wire or a name: text
        number,   // number
        flag,     // flag: "yes" or "no" in the XML, a JSON boolean
        list,     // items: joined by "," in the XML, a JSON array
        numbers,  // values: joined by "," in the XML, a JSON array of numbers
    };
    message_fact(const char *name_, kind type_) : name(name_), type(type_) {}
    static message_fact of_text(const char *name, const std::string &text) {
        message_fact fact(name, kind::text);
        fact.text = text;
        return fact;
    }
    static message_fact of_number(const char *name, uint64_t number) {
        message_fact fact(name, kind::number);
        fact.number = number;
        return fact;
    }
    static message_fact of_flag(const char *name, bool flag) {
        message_fact fact(name, kind::flag);
        fact.flag = flag;
        return fact;
    }
    const char *name;
    kind type;
    std::string text;
    uint64_t number = 0;
    bool flag = false;
    std::vector<std::string> items;
    std::vector<uint64_t> values;
};

// The facts the object of role ("header", "body", "decoded") carries, in
// the XML's order, those that do not apply left out.
std::vector<message_fact> message_facts(const carved_message &m, const std::string &role);

// An HTTP/2 stream as one direction (the server's when server) sent it:
// its id and kind, the request, the status, this direction's head and
// body, what became of it.
std::vector<message_fact> h2_stream_facts(const h2_stream_record &stream, bool server);
// A MIME part's own facts (an object of role "part"), those not given
// left out.
std::vector<message_fact> mime_part_facts_of(const mime_part_facts &part);
// The connection as this direction's walk saw it.
std::vector<message_fact> h2_connection_facts(const h2_carving &carving);

// An HTTP/3 stream as one side (the server's when server) sent it, named
// as an HTTP/2 stream's facts are.
std::vector<message_fact> h3_stream_facts(const h3_stream_record &stream, bool server);
// One object of such a stream: the file and what it holds.
std::vector<message_fact> h3_object_facts(const h3_stream_record &stream, const carved_object &object, bool server);
// What a side's control and QPACK streams said.
std::vector<message_fact> h3_side_facts(const h3_carving &carving);
// An SMB file's object: its path, share, user, what moved it and how much.
std::vector<message_fact> smb_file_facts(const smb_file_record &file);
// One direction of an SMB connection: dialect, user, messages, what was
// not carved and why.
std::vector<message_fact> smb_connection_facts(const smb_carving &carving);
// A carved mail message's facts (its envelope, user and header fields),
// given with each of its objects; damaged: that of the object they go
// with (a part of a damaged message may be whole).
std::vector<message_fact> mail_message_facts(const mail_message &m, bool damaged);
// Whether the object of m lacks bytes: the message by any loss or a cut
// framing, a part by its own bytes only.
bool mail_object_damaged(const mail_message &m, const carved_object &object);
// A mail session's own facts: its messages, user, STARTTLS.
std::vector<message_fact> mail_session_fact_list(const mail_session_facts &s);
