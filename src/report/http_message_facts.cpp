#include "report/http_message_facts.h"

#include <cstring>

namespace {

class fact_list {
public:
    // A text from the wire that is empty was not sent: left out.
    fact_list &text(const char *name, const std::string &value) {
        if (!value.empty()) facts.push_back(message_fact::of_text(name, value));
        return *this;
    }
    fact_list &number(const char *name, uint64_t value) {
        facts.push_back(message_fact::of_number(name, value));
        return *this;
    }
    fact_list &flag(const char *name, bool value) {
        facts.push_back(message_fact::of_flag(name, value));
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

// An HTTP/2 or HTTP/3 stream's head and body, by the same names.
template <class stream_record>
void add_stream_body_facts(fact_list &facts, const stream_record &s) {
    facts.text("content_type", s.content_type);
    if (s.has_content_length) facts.number("content_length", s.content_length);
    if (s.length_mismatch) facts.flag("length_mismatch", true);
    facts.number("body_bytes", s.body_bytes).count("gap_bytes", s.gap_bytes).list("codings", s.codings);
    if (s.decoding != body_decoding::not_tried)
        facts.text("decoding", body_decoding_name(s.decoding)).number("decoded_bytes", s.decoded_bytes);
}

void add_h2_outcome_facts(fact_list &facts, const h2_stream_record &s) {
    if (s.headers_unknown) facts.text("headers", "unknown");
    if (s.start_lost) facts.flag("start_lost", true);
    if (s.headers_capped) facts.flag("headers_capped", true);
    if (s.body_capped) facts.flag("body_capped", true);
    facts.text("outcome", h2_stream_outcome_name(s.outcome));
    if (s.reset_by) facts.text("reset_by", s.reset_by).number("reset_code", s.reset_code);
    if (s.refused_by_goaway) facts.flag("refused_by_goaway", true);
}

void add_h3_request_facts(fact_list &facts, const h3_stream_record &s) {
    if (s.push) facts.number("push_id", s.push_id).number("promised_on", s.promised_on);
    facts.text("method", s.method).text("scheme", s.scheme).text("authority", s.authority).text("path", s.path);
    if (s.status) facts.number("status", unsigned(s.status));
    facts.numbers("interim_statuses", std::vector<uint64_t>(s.interim_statuses.begin(), s.interim_statuses.end()));
}

void add_h3_outcome_facts(fact_list &facts, const h3_stream_record &s) {
    if (s.headers != qpack_outcome::decoded) facts.text("headers", qpack_outcome_name(s.headers));
    if (s.headers_capped) facts.flag("headers_capped", true);
    if (s.body_capped) facts.flag("body_capped", true);
    facts.text("outcome", h3_stream_outcome_name(s.outcome));
    if (s.stop != h3_walk_stop::end_of_stream)
        facts.text("stop", h3_walk_stop_name(s.stop)).number("stop_offset", s.stop_offset);
    facts.count("skipped_frames", s.skipped_frames);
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
    add_stream_body_facts(facts, stream);
    add_multipart_facts(facts, stream.multipart);
    add_h2_outcome_facts(facts, stream);
    return facts.facts;
}

std::vector<message_fact> h2_connection_facts(const h2_carving &c) {
    fact_list facts;
    facts.text("start", h2_start_name(c.how)).text("direction", c.server ? "server" : "client");
    facts.number("streams", h2_stream_count(c)).number("frames", c.frames);
    facts.count("oversize_frames", c.oversize_frames).count("unknown_frames", c.unknown_frames);
    facts.count("window_updates", c.window_updates).count("streams_not_kept", c.streams_not_kept);
    if (c.streams_not_kept) facts.text("streams_not_kept_reason", h2_stream_drop_name(c.not_kept_reason));
    if (c.hpack_desync) facts.flag("hpack_desync", true).number("hpack_desync_offset", c.hpack_desync_offset);
    facts.text("hpack_error", c.hpack_failure).count("resyncs", c.resyncs);
    if (c.goaway) facts.number("goaway_last_stream", c.goaway_last_stream).number("goaway_code", c.goaway_code);
    facts.text("stop", h2_walk_stop_name(c.stop)).number("stop_offset", c.stop_offset);
    if (c.interrupted) facts.flag("interrupted", true);
    return facts.facts;
}

std::vector<message_fact> h3_stream_facts(const h3_stream_record &stream, bool server) {
    fact_list facts;
    facts.number("id", stream.id).text("kind", server ? (stream.push ? "push" : "response") : "request");
    add_h3_request_facts(facts, stream);
    add_stream_body_facts(facts, stream);
    add_h3_outcome_facts(facts, stream);
    if (!stream.url.full.empty()) facts.text("url", stream.url.full);
    return facts.facts;
}

std::vector<message_fact> h3_object_facts(const h3_stream_record &stream, const carved_object &object, bool server) {
    const object_entry &file = object.file;
    fact_list facts;
    facts.number("stream", stream.id).text("direction", server ? "server" : "client").text("object", object.role);
    facts.text("filename", file.name);
    if (!file.opened) return facts.text("refused", file.open_reason()).facts;
    facts.number("size", file.len).text("md5", file.md5).text("sha1", file.sha1).text("sha256", file.sha256);
    facts.text("mime_type", file.type.mime_type).text("served_name", file.served_name);
    if (file.type_contradicted) facts.flag("type_contradicted", true);
    if (file.error) facts.number("write_errno", uint64_t(file.error));
    if (file.interrupted) facts.flag("interrupted", true);
    return facts.facts;
}

std::vector<message_fact> h3_side_facts(const h3_carving &c) {
    const h3_side_walk &w = c.facts;
    fact_list facts;
    facts.text("direction", c.server ? "server" : "client").number("streams", c.streams.size());
    facts.flag("control_stream", w.control_seen).flag("settings", w.settings_seen);
    if (w.settings_seen)
        facts.number("qpack_max_table_capacity", w.qpack_max_table_capacity)
            .number("qpack_blocked_streams", w.qpack_blocked_streams)
            .count("max_field_section_size", w.max_field_section_size);
    if (w.control_stop != h3_walk_stop::end_of_stream) facts.text("control_stop", h3_walk_stop_name(w.control_stop));
    if (w.goaway) facts.number("goaway_id", w.goaway_id);
    if (w.max_push_id_seen) facts.number("max_push_id", w.max_push_id);
    facts.count("cancelled_pushes", w.cancelled_pushes);
    if (w.encoder_seen)
        facts.number("encoder_stream_bytes", w.encoder_bytes)
            .number("encoder_stream_read", w.encoder_read)
            .number("table_inserts", w.table_inserts);
    if (w.encoder_lost) facts.flag("encoder_stream_lost", true);
    if (w.decoder_stream.seen)
        facts.number("section_acknowledgments", w.decoder_stream.section_acknowledgments)
            .number("stream_cancellations", w.decoder_stream.stream_cancellations)
            .number("insert_count_increments", w.decoder_stream.insert_count_increments);
    if (w.decoder_stream.invalid) facts.flag("decoder_stream_invalid", true);
    facts.count("undecoded_sections", w.undecoded_sections);
    if (w.fields_capped) facts.flag("fields_capped", true);
    if (w.data_capped) facts.flag("data_capped", true);
    if (w.qpack_failure) facts.text("qpack_error", w.qpack_failure);
    facts.count("unknown_streams", w.unknown_streams).count("reserved_streams", w.reserved_streams);
    if (c.interrupted) facts.flag("interrupted", true);
    return facts.facts;
}

std::vector<message_fact> smb_file_facts(const smb_file_record &f) {
    fact_list facts;
    facts.text("protocol", "smb2")
        .text("command", f.written ? "write" : "read")
        .text("path", f.path)
        .text("tree", f.tree)
        .text("user", f.user)
        .number("requests", f.requests)
        .number("bytes_captured", f.bytes_captured);
    if (f.size_known) facts.number("file_size", f.size);
    facts.flag("closed", f.closed);
    if (f.finished_early) facts.flag("finished_early", true);
    return facts.facts;
}

// Dialects as Windows names them: "3.1.1" for 0x0311.
static std::string dialect_text(uint16_t dialect) {
    if (dialect == 0) return std::string();
    std::string text = std::to_string(dialect >> 8) + "." + std::to_string((dialect >> 4) & 0xF);
    if (dialect & 0xF) text += "." + std::to_string(dialect & 0xF);
    return text;
}

std::vector<message_fact> smb_connection_facts(const smb_carving &c) {
    fact_list facts;
    facts.text("role", c.client ? "client" : "server")
        .text("dialect", dialect_text(c.dialect))
        .text("user", c.user)
        .number("messages", c.messages)
        .number("signed", c.signed_messages)
        .number("encrypted", c.encrypted_messages)
        .number("compressed", c.compressed_messages)
        .number("files", c.files.size());
    std::vector<std::string> reasons;
    std::vector<uint64_t> counts;
    for (size_t i = 0; i < smb_drop_count; i++) {
        if (!c.drops[i]) continue;
        reasons.push_back(smb_drop_name(smb_drop(i)));
        counts.push_back(c.drops[i]);
    }
    facts.list("not_carved", reasons).numbers("not_carved_counts", counts);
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
