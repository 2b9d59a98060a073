#include "report/http_message_facts.h"

#include <cstring>

namespace {

class fact_list {
public:
    // A text from the wire that is empty was not sent: left out.
    fact_list &text(const char *name, const std::string &value) {
        if (value.empty()) return *this;
        message_fact fact(name, message_fact::kind::text);
        fact.text = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &number(const char *name, uint64_t value) {
        message_fact fact(name, message_fact::kind::number);
        fact.number = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &flag(const char *name, bool value) {
        message_fact fact(name, message_fact::kind::flag);
        fact.flag = value;
        facts.push_back(fact);
        return *this;
    }
    fact_list &list(const char *name, const std::vector<std::string> &items) {
        if (items.empty()) return *this;
        message_fact fact(name, message_fact::kind::list);
        fact.items = items;
        facts.push_back(fact);
        return *this;
    }
    fact_list &numbers(const char *name, const std::vector<uint64_t> &values) {
        if (values.empty()) return *this;
        message_fact fact(name, message_fact::kind::numbers);
        fact.values = values;
        facts.push_back(fact);
        return *this;
    }
    // A count that is 0 says nothing: left out.
    fact_list &count(const char *name, uint64_t value) { return value ? number(name, value) : *this; }
    std::vector<message_fact> facts;
};

void add_header_facts(fact_list &facts, const carved_message &m) {
    const http_head &head = m.head;
    facts.text("version", head.version_minor == 0 ? "1.0" : "1.1");
    if (head.is_request) {
        facts.text("method", head.method).text("target", head.target);
    } else {
        facts.number("status", unsigned(head.status));
        if (m.interim) facts.flag("interim", true);
    }
    if (m.head_after_gap) facts.flag("after_gap", true);
    facts.text("host", head.host).text("content_type", head.content_type);
    if (head.has_content_length) facts.number("content_length", head.content_length);
    facts.list("transfer_coding", head.transfer_codings).list("content_coding", head.content_codings);
    if (m.paired) facts.text("request_method", m.request.method).text("request_target", m.request.target);
}

void add_multipart_facts(fact_list &facts, const multipart_summary &multipart) {
    if (*multipart.end) facts.text("multipart", multipart.end).number("parts", multipart.parts);
}

void add_body_facts(fact_list &facts, const carved_message &m) {
    facts.text("framing", body_framing_name(m.framing)).number("body_bytes", m.body_bytes);
    facts.flag("complete", m.body_damage == nullptr);
    if (m.body_damage) facts.text("damage", m.body_damage);
    if (m.body_missing) facts.number("missing_bytes", m.body_missing);
    if (m.body_gap_bytes) facts.number("gap_bytes", m.body_gap_bytes);
    add_multipart_facts(facts, m.multipart);
}

void add_h2_request_facts(fact_list &facts, const h2_stream_record &s) {
    if (s.promised_by) facts.number("promised_by", s.promised_by);
    facts.text("method", s.method).text("scheme", s.scheme).text("authority", s.authority).text("path", s.path);
    if (s.status) facts.number("status", unsigned(s.status));
    facts.numbers("interim_statuses", std::vector<uint64_t>(s.interim_statuses.begin(), s.interim_statuses.end()));
}

void add_h2_body_facts(fact_list &facts, const h2_stream_record &s) {
    facts.text("content_type", s.content_type);
    if (s.has_content_length) facts.number("content_length", s.content_length);
    if (s.length_mismatch) facts.flag("length_mismatch", true);
    facts.number("body_bytes", s.body_bytes).count("gap_bytes", s.gap_bytes).list("codings", s.codings);
    if (s.decoding != body_decoding::not_tried)
        facts.text("decoding", body_decoding_name(s.decoding)).number("decoded_bytes", s.decoded_bytes);
    add_multipart_facts(facts, s.multipart);
}

void add_h2_outcome_facts(fact_list &facts, const h2_stream_record &s) {
    if (s.headers_unknown) facts.text("headers", "unknown");
    if (s.headers_capped) facts.flag("headers_capped", true);
    if (s.body_capped) facts.flag("body_capped", true);
    facts.text("outcome", h2_stream_outcome_name(s.outcome));
    if (s.reset_by) facts.text("reset_by", s.reset_by).number("reset_code", s.reset_code);
    if (s.refused_by_goaway) facts.flag("refused_by_goaway", true);
}

}  // namespace

std::vector<message_fact> message_facts(const carved_message &m, const std::string &role) {
    fact_list facts;
    if (role == "header") add_header_facts(facts, m);
    if (role == "body") add_body_facts(facts, m);
    if (role == "decoded")
        facts.list("codings", m.codings)
            .text("decoding", m.decoding == body_decoding::not_tried ? "none" : body_decoding_name(m.decoding));
    return facts.facts;
}

std::vector<message_fact> mime_part_facts_of(const mime_part_facts &part) {
    fact_list facts;
    facts.text("index", part.index);
    const std::pair<const char *, const std::string *> texts[] = {{"name", &part.form_name},
                                                                  {"filename", &part.file_name},
                                                                  {"content_type", &part.content_type},
                                                                  {"transfer_encoding", &part.transfer_encoding},
                                                                  {"content_range", &part.content_range}};
    for (const auto &text : texts)
        if (!text.second->empty()) facts.text(text.first, *text.second);
    if (*part.decoding) facts.text("decoding", part.decoding);
    if (part.head_cut) facts.flag("head_cut", true);
    facts.text("multipart", part.walk_end);
    return facts.facts;
}

std::vector<message_fact> h2_stream_facts(const h2_stream_record &stream, bool server) {
    fact_list facts;
    facts.number("id", stream.id).text("kind", server ? "response" : "request");
    add_h2_request_facts(facts, stream);
    add_h2_body_facts(facts, stream);
    add_h2_outcome_facts(facts, stream);
    return facts.facts;
}

std::vector<message_fact> h2_connection_facts(const h2_carving &c) {
    fact_list facts;
    facts.text("start", h2_start_name(c.how)).text("direction", c.server ? "server" : "client");
    facts.number("streams", c.streams.size()).number("frames", c.frames);
    facts.count("oversize_frames", c.oversize_frames).count("unknown_frames", c.unknown_frames);
    facts.count("window_updates", c.window_updates).count("streams_not_kept", c.streams_not_kept);
    if (c.hpack_desync) facts.flag("hpack_desync", true).number("hpack_desync_offset", c.hpack_desync_offset);
    facts.text("hpack_error", c.hpack_failure).count("resyncs", c.resyncs);
    if (c.goaway) facts.number("goaway_last_stream", c.goaway_last_stream).number("goaway_code", c.goaway_code);
    facts.text("stop", h2_walk_stop_name(c.stop)).number("stop_offset", c.stop_offset);
    if (c.interrupted) facts.flag("interrupted", true);
    return facts.facts;
}

std::vector<message_fact> mail_message_facts(const mail_message &m, bool damaged) {
    fact_list facts;
    facts.number("index", m.index).text("protocol", m.protocol).text("command", m.command);
    facts.text("user", m.user).text("mail_from", m.mail_from).list("rcpt_to", m.rcpt_to);
    const mail_header_facts &h = m.header;
    facts.text("from", h.from).text("to", h.to).text("subject", h.subject);
    facts.text("message_id", h.message_id).text("date", h.date).text("content_type", h.content_type);
    if (!h.header_ended) facts.flag("head_cut", true);
    facts.text("end", m.end);
    if (m.resumed_after_hole) facts.flag("resumed_after_hole", true);
    if (damaged) facts.text("outcome", "damaged");
    if (*m.multipart.end) facts.text("multipart", m.multipart.end).number("parts", m.multipart.parts);
    return facts.facts;
}

std::vector<message_fact> mail_session_fact_list(const mail_session_facts &s) {
    fact_list facts;
    facts.text("protocol", s.protocol).number("messages", s.messages);
    facts.text("user", s.user).text("auth_mechanism", s.auth_mechanism);
    if (s.starttls) facts.flag("starttls", true).number("starttls_offset", s.starttls_offset);
    if (s.messages_capped) facts.flag("messages_capped", true);
    if (s.interrupted) facts.flag("interrupted", true);
    return facts.facts;
}

bool mail_object_damaged(const mail_message &m, const carved_object &object) {
    return strcmp(object.role, "message") == 0 ? m.damaged : object.coverage.damaged();
}
