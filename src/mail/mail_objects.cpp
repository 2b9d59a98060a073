#include "mail/mail_objects.h"

#include <algorithm>

#include "base/termination.h"
#include "flow/range_coverage.h"
#include "http/mime_parts.h"
#include "mime/mime_header.h"
#include "mime/mime_multipart.h"
#include "output/object_file.h"
#include "output/output_directory.h"

namespace {

std::string message_name(const std::string &flow_path, const char *protocol, unsigned index) {
    return flow_path + "-" + protocol + "-" + std::to_string(index) + ".eml";
}

file_gaps gaps_of(const mapped_flow &flow) { return file_gaps{&flow.holes, &flow.cuts, flow.holes_bounded}; }

// The header block, gathered from the message's first ranges.
std::string header_bytes(const mapped_flow &flow, const std::vector<byte_span> &ranges) {
    std::string head;
    for (const byte_span &range : ranges) {
        if (head.size() >= mime_max_header_bytes) break;
        const size_t len = size_t(std::min<uint64_t>(range.len, mime_max_header_bytes - head.size()));
        head.append(reinterpret_cast<const char *>(flow.bytes.data + range.offset), len);
    }
    return head;
}

mail_header_facts read_header(const std::string &bytes) {
    mail_header_facts facts;
    const std::string_view block = mime_header_block(bytes, mime_max_header_bytes, &facts.header_ended);
    facts.from = decode_encoded_words(mime_header_field(block, "From"));
    facts.to = decode_encoded_words(mime_header_field(block, "To"));
    facts.subject = decode_encoded_words(mime_header_field(block, "Subject"));
    facts.message_id = mime_header_field(block, "Message-ID");
    facts.date = mime_header_field(block, "Date");
    std::string type = mime_header_field(block, "Content-Type");
    facts.content_type = type;
    return facts;
}

std::string type_without_parameters(const std::string &value) {
    std::string type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (char &c : type)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return type;
}

carved_object write_message(file_ring &ring, const http_settings &options, const mapped_flow &flow,
                            const std::string &name, const smtp_message &sent, bool *whole) {
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    *whole = true;
    if (file.open()) {
        for (const byte_span &range : sent.ranges)
            if (!file.copy_sparse(flow.bytes.data, range, flow.holes)) {
                *whole = false;
                break;
            }
    }
    carved_object object = closed_object("message", file, name, sent.ranges.empty() ? 0 : sent.ranges[0].offset);
    object.coverage = range_coverage(sent.ranges, gaps_of(flow));
    return object;
}

mail_message carve_one(file_ring &ring, const http_settings &options, const std::string &name,
                       const mapped_flow &flow, const smtp_message &sent, unsigned index, bool *interrupted) {
    mail_message message;
    message.index = index;
    message.command = sent.command;
    message.mail_from = sent.mail_from;
    message.rcpt_to = sent.rcpt_to;
    message.end = smtp_message_end_name(sent.end);
    message.resumed_after_hole = sent.resumed_after_hole;
    message.header = read_header(header_bytes(flow, sent.ranges));
    const std::string full_type = message.header.content_type;
    message.header.content_type = type_without_parameters(full_type);
    bool whole = true;
    message.objects.push_back(write_message(ring, options, flow, name, sent, &whole));
    const carved_object eml = message.objects.front();
    message.damaged = eml.coverage.damaged() || sent.end != smtp_message_end::complete;
    if (!whole || eml.file.interrupted) {
        *interrupted = true;
        return message;
    }
    std::vector<byte_span> spans;
    if (!carve_mime_parts_of(ring, options, full_type, eml, message.objects, &message.multipart, &spans))
        *interrupted = true;
    // A part is damaged only where its own bytes are: the others of a
    // message cut by a loss are whole.
    for (size_t i = 0; i < spans.size(); i++)
        message.objects[i + 1].coverage = range_coverage(ranges_within(sent.ranges, spans[i]), gaps_of(flow));
    return message;
}

}  // namespace

std::vector<byte_span> ranges_within(const std::vector<byte_span> &ranges, byte_span span) {
    std::vector<byte_span> within;
    uint64_t object_at = 0;
    const uint64_t span_end = span.offset + span.len;
    for (const byte_span &range : ranges) {
        const uint64_t range_end = object_at + range.len;
        const uint64_t begin = std::max(object_at, span.offset), end = std::min(range_end, span_end);
        if (begin < end) within.push_back(byte_span{range.offset + (begin - object_at), end - begin});
        object_at = range_end;
        if (object_at >= span_end) break;
    }
    return within;
}

namespace {

// Each message carved in turn as <flow>-<label>-N.eml and handed on.
void carve_each(file_ring &ring, const http_settings &options, const std::string &flow_path,
                const mapped_flow &flow, const std::vector<smtp_message> &messages, const char *label,
                mail_session_facts &facts, const mail_message_sink &each) {
    unsigned index = 0;
    for (const smtp_message &sent : messages) {
        if (termination_requested()) {
            facts.interrupted = true;
            return;
        }
        bool interrupted = false;
        ++index;
        mail_message message =
            carve_one(ring, options, message_name(flow_path, label, index), flow, sent, index, &interrupted);
        message.protocol = facts.protocol;
        message.user = facts.user;
        facts.messages++;
        each(message);
        if (interrupted && termination_requested()) {
            facts.interrupted = true;
            return;
        }
    }
}

}  // namespace

mail_session_facts carve_smtp_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, const mail_message_sink &each) {
    const smtp_session session = walk_smtp_client(flow.bytes, flow.holes);
    mail_session_facts facts;
    facts.user = session.user;
    facts.auth_mechanism = session.auth_mechanism;
    facts.starttls = session.starttls;
    facts.starttls_offset = session.starttls_offset;
    facts.messages_capped = session.messages_capped;
    carve_each(ring, options, flow_path, flow, session.messages, "SMTP", facts, each);
    return facts;
}

// A RETR's answer is carved as an SMTP message is: its ranges of the flow.
mail_session_facts carve_pop3_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, byte_view client, const mail_message_sink &each) {
    const pop3_session session = walk_pop3(client, flow.bytes);
    mail_session_facts facts;
    facts.protocol = "pop3";
    facts.user = session.user;
    facts.starttls = session.stls;
    facts.starttls_offset = session.stls_offset;
    facts.messages_capped = session.messages_capped;
    std::vector<smtp_message> answers(session.messages.size());
    for (size_t i = 0; i < answers.size(); i++) {
        const pop3_message &answer = session.messages[i];
        answers[i].command = "RETR";
        answers[i].command_offset = answer.response_offset;
        answers[i].ranges = answer.ranges;
        answers[i].length = answer.length;
        answers[i].end = answer.end;
    }
    carve_each(ring, options, flow_path, flow, answers, "POP3", facts, each);
    return facts;
}

// A FETCH's literal is the message as the server holds it: one range.
mail_session_facts carve_imap_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                       const mapped_flow &flow, byte_view client, const mail_message_sink &each) {
    const imap_session session = walk_imap(client, flow.bytes);
    mail_session_facts facts;
    facts.protocol = "imap";
    facts.user = session.user;
    facts.starttls = session.starttls;
    facts.messages_capped = session.messages_capped;
    std::vector<smtp_message> fetched(session.messages.size());
    for (size_t i = 0; i < fetched.size(); i++) {
        const imap_message &literal = session.messages[i];
        fetched[i].command = "FETCH";
        fetched[i].command_offset = literal.response_offset;
        if (literal.literal.len) fetched[i].ranges.push_back(literal.literal);
        fetched[i].length = literal.literal.len;
        fetched[i].end = literal.end;
    }
    carve_each(ring, options, flow_path, flow, fetched, "IMAP", facts, each);
    return facts;
}

void remove_stale_mail_objects(const output_directory &directory, const std::string &flow_path) {
    for (const char *protocol : {"SMTP", "POP3", "IMAP"}) {
        for (unsigned index = 1;; index++) {
            const std::string name = message_name(flow_path, protocol, index);
            remove_stale_mime_parts(directory, name);
            if (!directory.remove_entry(name)) break;
        }
    }
}
