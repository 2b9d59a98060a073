#include "report/flow_record_xml.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/program.h"
#include "report/ftp_facts.h"
#include "report/http_message_facts.h"
#include "report/json_text.h"
#include "report/scan_findings.h"
#include "report/shard_summary.h"
#include "report/tls_names.h"

namespace {

// The attributes of an empty element written through xml::xmlout: each
// followed by one space, so the element ends in "' />". A value the program
// made (a number, a time, an address, a name) goes as it is: escaping it
// would change nothing, at a cost on every record; text from outside (the
// system's messages) is escaped.
class attribute_text {
public:
    attribute_text &add(const char *name, const std::string &value) {
        text += name;
        text += "='";
        text += value;
        text += "' ";
        return *this;
    }
    attribute_text &add_escaped(const char *name, const std::string &value) { return add(name, xml::xmlescape(value)); }
    attribute_text &add(const char *name, unsigned long long value) { return add(name, std::to_string(value)); }
    const std::string &str() const { return text; }

private:
    std::string text;
};

attribute_text connection_attributes(const flow &f, uint64_t out_of_order_count) {
    attribute_text attrs;
    attrs.add("startime", xml::to8601(f.tstart.as_timeval()))
        .add("endtime", xml::to8601(f.tlast.as_timeval()))
        .add("src_ipn", address_text(f.src, f.family))
        .add("dst_ipn", address_text(f.dst, f.family))
        .add("packets", f.packet_count)
        .add("srcport", f.sport)
        .add("dstport", f.dport)
        .add("family", f.family)
        .add("out_of_order_count", out_of_order_count);
    return attrs;
}

// errno and text of a failure, as the attributes of its element.
attribute_text failure_attributes(const file_failure &failure) {
    return attribute_text()
        .add("errno", (unsigned long long)failure.error_number)
        .add_escaped("reason", file_failure_reason(failure));
}

void write_file_state(xml &report, const flow_record &record) {
    if (record.has_size) report.xmlprintf("filesize", "", "%llu", (unsigned long long)record.filesize);
    if (record.open_failed) report.xmlout("open_error", "", failure_attributes(record.open_failure).str(), false);
    if (record.failed_writes != 0) {
        attribute_text attrs = failure_attributes(record.write_failure);
        attrs.add("failed_writes", (unsigned long long)record.failed_writes);
        report.xmlout("write_error", "", attrs.str(), false);
    }
}

std::string comma_joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

std::string comma_joined_numbers(const std::vector<uint64_t> &values) {
    std::string text;
    for (uint64_t value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
}

xml_element write_error_element(const object_entry &e) {
    return xml_element("write_error")
        .attribute("errno", (unsigned long long)e.error)
        .attribute("buflen", (unsigned long long)e.wanted)
        .attribute("count", (unsigned long long)e.count);
}

// The errno stays for scripts that read it; the reason says what it
// stands for here (a refused entry is no system error).
xml_element open_error_element(const object_entry &e) {
    xml_element element("open_error");
    element.attribute("errno", (unsigned long long)e.open_error);
    if (*e.open_reason()) element.attribute("reason", e.open_reason());
    return element;
}

xml_element byte_run_element(const object_entry &e) {
    return xml_element("byte_run")
        .attribute("file_offset", (unsigned long long)e.file_offset)
        .attribute("len", (unsigned long long)e.len);
}

// Every record has one, so that a whole flow can be told by its zeros.
xml_element coverage_element(const coverage_facts &coverage) {
    xml_element element("coverage");
    element.attribute("captured_bytes", (unsigned long long)coverage.captured_bytes)
        .attribute("holes", (unsigned long long)coverage.holes)
        .attribute("hole_bytes", (unsigned long long)coverage.hole_bytes)
        .attribute("truncated_segments", (unsigned long long)coverage.truncated_segments)
        .attribute("truncated_bytes", (unsigned long long)coverage.truncated_bytes);
    if (coverage.bounded) element.attribute("bounded", "yes");
    for (const byte_span &hole : coverage.hole_ranges)
        element.child(xml_element("hole")
                          .attribute("offset", (unsigned long long)hole.offset)
                          .attribute("len", (unsigned long long)hole.len));
    return element;
}

// The facts of one copy, each named with its side: what the record knows
// of the earlier copy's segment may be only its bytes.
void add_copy_attributes(xml_element &element, const std::string &side, const copy_facts &copy) {
    element.attribute((side + "_frame").c_str(), (unsigned long long)copy.origin.frame_number)
        .attribute((side + "_time").c_str(), rfc3339_time(copy.time))
        .attribute((side + "_ttl").c_str(), (unsigned long long)copy.origin.hop_limit);
    if (copy.origin.has_ip_id) element.attribute((side + "_ip_id").c_str(), (unsigned long long)copy.origin.ip_id);
}

xml_element conflict_element(const overlap_conflict &conflict) {
    xml_element element("conflict");
    element.attribute("offset", (unsigned long long)conflict.offset)
        .attribute("len", (unsigned long long)conflict.length);
    if (conflict.earlier_known) add_copy_attributes(element, "earlier", conflict.earlier);
    else element.attribute("earlier_segment", "unknown");
    element.attribute("earlier_md5", conflict.earlier_md5);
    add_copy_attributes(element, "later", conflict.later);
    return element.attribute("later_md5", conflict.later_md5);
}

xml_element losing_copies_element(const overlap_facts &overlaps) {
    xml_element element("overlap_file");
    element.attribute("path", overlaps.losing_path);
    const std::pair<const char *, const std::string *> digests[] = {{"md5", &overlaps.losing_digests.md5},
                                                                    {"sha1", &overlaps.losing_digests.sha1},
                                                                    {"sha256", &overlaps.losing_digests.sha256}};
    for (const auto &digest : digests)
        if (!digest.second->empty()) element.attribute(digest.first, *digest.second);
    if (overlaps.losing_write_failures != 0) {
        element.attribute("failed_writes", (unsigned long long)overlaps.losing_write_failures);
        element.attribute("errno", (unsigned long long)overlaps.losing_errno);
    }
    return element;
}

// Only a flow with an overlap has one: a record of a clean flow stays as it was.
xml_element overlap_conflicts_element(const overlap_facts &overlaps) {
    xml_element element("overlap_conflicts");
    element.attribute("count", (unsigned long long)overlaps.conflicts)
        .attribute("bytes", (unsigned long long)overlaps.conflict_bytes)
        .attribute("identical", (unsigned long long)overlaps.identical)
        .attribute("identical_bytes", (unsigned long long)overlaps.identical_bytes)
        .attribute("kept", overlaps.kept == overlap_policy::first ? "first" : "last");
    if (overlaps.unchecked_bytes != 0)
        element.attribute("unchecked_bytes", (unsigned long long)overlaps.unchecked_bytes);
    for (const overlap_conflict &conflict : overlaps.listed) element.child(conflict_element(conflict));
    if (!overlaps.losing_path.empty()) element.child(losing_copies_element(overlaps));
    return element;
}

xml_element filename_element(const object_entry &e) { return xml_element("filename").text(e.name); }

xml_element &add_findings_children(xml_element &parent, const object_findings &findings) {
    std::vector<xml_element> elements;
    add_findings_elements(elements, findings);
    for (const xml_element &element : elements) parent.child(element);
    return parent;
}

// One hashdigest element per digest made, MD5 first as it has always stood.
void add_digest_elements(xml_element &parent, const object_entry &e) {
    const std::pair<const char *, const std::string *> digests[] = {
        {"MD5", &e.md5}, {"SHA1", &e.sha1}, {"SHA256", &e.sha256}};
    for (const auto &digest : digests)
        if (!digest.second->empty())
            parent.child(xml_element("hashdigest").attribute("type", digest.first).text(*digest.second));
}

// The -AH entries, as they have always been written: a failed write's
// element stands alone, without a line end.
void add_split_entries(std::vector<xml_element> &elements, const std::vector<object_entry> &entries) {
    for (const object_entry &e : entries) {
        if (!e.opened) {
            elements.push_back(open_error_element(e).child(filename_element(e)).then_line_end());
            continue;
        }
        if (e.error) {
            elements.push_back(write_error_element(e));
            continue;
        }
        xml_element run = byte_run_element(e);
        // Only a termination request cuts an object short without failing.
        if (e.interrupted) run.attribute("interrupted", "yes");
        run.child(filename_element(e));
        add_digest_elements(run, e);
        add_findings_children(run, e.findings);
        elements.push_back(run.then_line_end());
    }
}

void add_fact_attribute(xml_element &element, const message_fact &fact) {
    switch (fact.type) {
    case message_fact::kind::text: element.attribute(fact.name, fact.text); break;
    case message_fact::kind::number: element.attribute(fact.name, (unsigned long long)fact.number); break;
    case message_fact::kind::flag: element.attribute(fact.name, fact.flag ? "yes" : "no"); break;
    case message_fact::kind::list: element.attribute(fact.name, comma_joined(fact.items)); break;
    case message_fact::kind::numbers: element.attribute(fact.name, comma_joined_numbers(fact.values)); break;
    }
}

xml_element message_element(const carved_message &m, const carved_object &object) {
    std::string role = object.role;
    xml_element element("http_message");
    element.attribute("index", (unsigned long long)m.index)
        .attribute("object", role)
        .attribute("kind", m.head.is_request ? "request" : "response");
    for (const message_fact &fact : message_facts(m, role)) add_fact_attribute(element, fact);
    if (object.coverage.damaged()) element.attribute("outcome", "damaged");
    if (object.file.interrupted) element.attribute("interrupted", "yes");
    if (!m.url.full.empty()) element.attribute("url", m.url.full);
    return element;
}

// What the object is and the name it was sent under, after its other
// children, so that the elements scripts know keep their places; then what
// the hash lists and rules found in it.
xml_element &add_identity(xml_element &run, const object_entry &e) {
    if (!e.served_name.empty()) run.child(xml_element("served_name").text(e.served_name));
    if (!e.type.mime_type.empty()) {
        xml_element type("file_type");
        type.attribute("mime_type", e.type.mime_type);
        if (!e.type.extension.empty()) type.attribute("extension", e.type.extension);
        if (e.type_contradicted) type.attribute("mismatch", "yes");
        run.child(type.text(e.type.description));
    }
    return add_findings_children(run, e.findings);
}

// What the capture lacked of a damaged object's bytes, last of all.
xml_element &add_damage(xml_element &entry, const carved_object &object) {
    if (object.coverage.damaged()) entry.child(coverage_element(object.coverage));
    return entry;
}

// A carved object's entry: its byte_run, or the open_error of a file that
// was not created, with the element of its facts inside.
xml_element carved_entry(const carved_object &object, const xml_element &facts) {
    const object_entry &e = object.file;
    if (!e.opened) {
        xml_element refused = open_error_element(e).child(filename_element(e)).child(facts);
        return add_damage(add_identity(refused, e), object).then_line_end();
    }
    xml_element run = byte_run_element(e);
    run.child(filename_element(e));
    if (e.error) run.child(write_error_element(e));
    else add_digest_elements(run, e);
    run.child(facts);
    return add_damage(add_identity(run, e), object).then_line_end();
}

// A part of a multipart body says what its own header said.
xml_element with_part_facts(xml_element facts, const carved_object &object) {
    if (strcmp(object.role, "part") != 0) return facts;
    xml_element part("mime_part");
    for (const message_fact &fact : mime_part_facts_of(object.part)) add_fact_attribute(part, fact);
    return facts.child(part);
}

// -AO: one entry per object of the message, with the message's facts.
void add_message_entries(std::vector<xml_element> &elements, const carved_message &m) {
    for (const carved_object &object : m.objects)
        elements.push_back(carved_entry(object, with_part_facts(message_element(m, object), object)));
}

// The walk's end, after the messages' entries.
void add_carving_summary(std::vector<xml_element> &elements, const http_carving &carving) {
    if (carving.message_count == 0) return;
    xml_element summary("http_messages");
    summary.attribute("count", (unsigned long long)carving.message_count)
        .attribute("stop", walk_stop_name(carving.stop))
        .attribute("stop_offset", (unsigned long long)carving.stop_offset);
    if (carving.gaps_skipped) summary.attribute("gaps", (unsigned long long)carving.gaps_skipped);
    if (carving.interrupted) summary.attribute("interrupted", "yes");
    elements.push_back(summary.then_line_end());
}

void write_elements(xml &report, const std::vector<xml_element> &elements) {
    for (const xml_element &element : elements) report.inline_element(element);
}

xml_element h2_object_element(const h2_stream_record &stream, const carved_object &object) {
    xml_element element("http2_object");
    element.attribute("stream", (unsigned long long)stream.id).attribute("object", object.role);
    if (object.file.interrupted) element.attribute("interrupted", "yes");
    return element;
}

xml_element h2_stream_element(const h2_stream_record &s, bool server) {
    xml_element element("http2_stream");
    for (const message_fact &fact : h2_stream_facts(s, server)) add_fact_attribute(element, fact);
    if (!s.url.full.empty()) element.attribute("url", s.url.full);
    return element;
}

xml_element h2_connection_element(const h2_carving &c) {
    xml_element element("http2_connection");
    for (const message_fact &fact : h2_connection_facts(c)) add_fact_attribute(element, fact);
    return element;
}

// One entry per object with the stream it came from, then an element
// with the stream's facts.
void add_h2_stream_entries(std::vector<xml_element> &elements, const h2_stream_part &part) {
    for (const carved_object &object : part.stream.objects)
        elements.push_back(carved_entry(object, with_part_facts(h2_object_element(part.stream, object), object)));
    elements.push_back(h2_stream_element(part.stream, part.server).then_line_end());
}

// The streams the carving still holds, then the connection's element.
void add_h2_entries(std::vector<xml_element> &elements, const h2_carving &carving) {
    if (!carving.found) return;
    for (const h2_stream_record &stream : carving.streams)
        add_h2_stream_entries(elements, h2_stream_part{stream, carving.server});
    elements.push_back(h2_connection_element(carving).then_line_end());
}

xml_element ftp_transfer_element(const ftp_transfer_record &t, const char *role) {
    xml_element element("ftp_transfer");
    if (role) element.attribute("object", role);
    for (const message_fact &fact : ftp_transfer_facts(t)) add_fact_attribute(element, fact);
    return element;
}

// One entry per object with the transfer it came from; a transfer that
// made none (no data connection was found) stands alone; then the
// session's facts.
void add_ftp_entries(std::vector<xml_element> &elements, const ftp_session &session) {
    if (!session.found) return;
    for (const ftp_transfer_record &t : session.transfers) {
        for (const carved_object &object : t.objects)
            elements.push_back(carved_entry(object, ftp_transfer_element(t, object.role)));
        if (t.objects.empty()) elements.push_back(ftp_transfer_element(t, nullptr).then_line_end());
    }
    xml_element facts("ftp_session");
    for (const message_fact &fact : ftp_session_facts(session)) add_fact_attribute(facts, fact);
    elements.push_back(facts.then_line_end());
}

// One entry per file an SMB direction carried, then the connection.
void add_smb_entries(std::vector<xml_element> &elements, const smb_carving &carving) {
    if (!carving.found) return;
    for (const smb_file_record &file : carving.files) {
        xml_element facts("smb_file");
        for (const message_fact &fact : smb_file_facts(file)) add_fact_attribute(facts, fact);
        elements.push_back(carved_entry(file.object, facts));
    }
    xml_element connection("smb_connection");
    for (const message_fact &fact : smb_connection_facts(carving)) add_fact_attribute(connection, fact);
    elements.push_back(connection.then_line_end());
}

const char *yes_no(bool value) { return value ? "yes" : "no"; }

xml_element fingerprint_element(const char *tag, const ja3_fingerprint &fingerprint) {
    return xml_element(tag).attribute("md5", fingerprint.md5).text(fingerprint.full);
}

xml_element decryption_element(const tls_facts &t) {
    const tls_direction_facts &d = t.direction;
    xml_element e("decryption");
    e.attribute("keys", tls_keys_state(t))
        .attribute("records", (unsigned long long)d.records)
        .attribute("decrypted", (unsigned long long)d.records_decrypted)
        .attribute("failed", (unsigned long long)d.records_failed)
        .attribute("plaintext_bytes", (unsigned long long)d.plaintext_bytes);
    if (d.early_data_bytes) e.attribute("early_data_bytes", (unsigned long long)d.early_data_bytes);
    if (d.early_records_unread) e.attribute("early_records_unread", (unsigned long long)d.early_records_unread);
    if (d.key_updates) e.attribute("key_updates", (unsigned long long)d.key_updates);
    if (d.not_decrypted != tls_undecrypted::none) e.attribute("not_decrypted", tls_undecrypted_name(d.not_decrypted));
    if (d.gaps_not_listed) e.attribute("gaps_not_listed", (unsigned long long)d.gaps_not_listed);
    return e;
}

xml_element gap_element(const tls_gap &gap) {
    return xml_element("tls_gap")
        .attribute("plaintext_offset", (unsigned long long)gap.plaintext_offset)
        .attribute("plaintext_hole", (unsigned long long)gap.plaintext_hole)
        .attribute("ciphertext_offset", (unsigned long long)gap.ciphertext_offset)
        .attribute("ciphertext_bytes", (unsigned long long)gap.ciphertext_bytes)
        .attribute("records_lost", (unsigned long long)gap.records_lost)
        .attribute("cause", tls_gap_cause_name(gap.cause))
        .attribute("resynchronised", yes_no(gap.resynchronised));
}

// A decrypted stream's file, as an object's entry is written.
xml_element stream_file_element(const char *tag, const object_entry &e) {
    xml_element element(tag);
    if (!e.opened) {
        element.attribute("errno", (unsigned long long)e.open_error);
        if (*e.open_reason()) element.attribute("reason", e.open_reason());
        return element.child(filename_element(e));
    }
    element.attribute("len", (unsigned long long)e.len).child(filename_element(e));
    if (e.error) return element.child(write_error_element(e));
    add_digest_elements(element, e);
    return add_findings_children(element, e.findings);
}

}  // namespace

// Every value from the wire (names, protocols) goes through the element's
// escaping.
xml_element tls_element(const tls_facts &t) {
    const tls_handshake_facts &h = t.handshake;
    xml_element e("tls");
    e.attribute("role", t.direction.from_client ? "client" : "server");
    if (h.version) e.attribute("version", tls_version_text(h.version));
    if (h.server_hello_seen)
        e.attribute("cipher_suite", tls_cipher_suite_text(h.cipher_suite))
            .attribute("cipher_suite_id", hex16_text(h.cipher_suite));
    if (!h.server_name.empty()) e.child(xml_element("server_name").text(h.server_name));
    if (!h.alpn.empty()) e.child(xml_element("alpn").text(h.alpn));
    e.child(xml_element("handshake")
                .attribute("resumed", yes_no(h.resumed))
                .attribute("hello_retry_request", yes_no(h.hello_retry_request))
                .attribute("early_data", tls_early_data_name(h.early_data))
                .attribute("handshakes", (unsigned long long)h.handshakes));
    if (!h.ja3.full.empty()) e.child(fingerprint_element("ja3", h.ja3));
    if (!h.ja4.empty()) e.child(xml_element("ja4").text(h.ja4));
    if (!h.ja3s.full.empty()) e.child(fingerprint_element("ja3s", h.ja3s));
    e.child(decryption_element(t));
    for (const tls_gap &gap : t.direction.gaps) e.child(gap_element(gap));
    if (t.has_plaintext) e.child(stream_file_element("plaintext", t.plaintext));
    if (t.has_early_data) e.child(stream_file_element("early_data", t.early_data));
    return e.then_line_end();
}

std::vector<xml_element> h2_elements(const h2_carving &carving) {
    std::vector<xml_element> elements;
    add_h2_entries(elements, carving);
    return elements;
}

std::vector<xml_element> object_elements(const flow_objects &objects) {
    std::vector<xml_element> elements;
    add_split_entries(elements, objects.split);
    for (const carved_message &m : objects.carving.messages) add_message_entries(elements, m);
    add_carving_summary(elements, objects.carving);
    return elements;
}

flow_record_writer::flow_record_writer(xml &report_, const flow_record &record)
    : report(report_), community_id(record.community_id) {
    report.push("fileobject", "");
    if (!record.filename.empty()) report.xmlout("filename", record.filename, "", true);
    write_file_state(report, record);
    report.xmlout(PROGRAM_NAME, "", connection_attributes(record.facts, record.out_of_order_count).str(), false);
    if (!record.md5.empty()) report.xmlout("hashdigest", record.md5, "type='MD5'", false);
    if (!record.sha1.empty()) report.xmlout("hashdigest", record.sha1, "type='SHA1'", false);
    if (!record.sha256.empty()) report.xmlout("hashdigest", record.sha256, "type='SHA256'", false);
    report.inline_elements({coverage_element(record.coverage)});
    if (record.overlaps.any()) report.inline_elements({overlap_conflicts_element(record.overlaps)});
}

namespace {

// Each part of the record is written as soon as its elements are made.
template <typename Part>
void write_part(xml &report, void (*make)(std::vector<xml_element> &, const Part &), const Part &part) {
    std::vector<xml_element> elements;
    make(elements, part);
    write_elements(report, elements);
}

}  // namespace

void flow_record_writer::write(const split_part &part) { write_part(report, add_split_entries, part.entries); }

void flow_record_writer::write(const message_part &part) { write_part(report, add_message_entries, part.message); }

void flow_record_writer::write(const carving_part &part) { write_part(report, add_carving_summary, part.carving); }

void flow_record_writer::write(const h2_stream_part &part) { write_part(report, add_h2_stream_entries, part); }

void flow_record_writer::write(const h2_part &part) { write_part(report, add_h2_entries, part.carving); }

void flow_record_writer::write(const findings_part &part) {
    std::vector<xml_element> elements;
    add_findings_elements(elements, part.findings);
    write_elements(report, elements);
}
void flow_record_writer::write(const ftp_part &part) { write_part(report, add_ftp_entries, part.session); }
void flow_record_writer::write(const smb_part &part) { write_part(report, add_smb_entries, part.carving); }

// One entry per object of a mail message, each with the message's facts.
void flow_record_writer::write(const mail_part &part) {
    const mail_message &m = part.message;
    std::vector<xml_element> elements;
    for (const carved_object &object : m.objects) {
        xml_element facts("mail_object");
        facts.attribute("object", object.role);
        for (const message_fact &fact : mail_message_facts(m, mail_object_damaged(m, object)))
            add_fact_attribute(facts, fact);
        elements.push_back(carved_entry(object, with_part_facts(facts, object)));
    }
    write_elements(report, elements);
}

void flow_record_writer::write(const facts_part &part) {
    xml_element element(part.name);
    for (const message_fact &fact : part.facts) add_fact_attribute(element, fact);
    report.inline_element(element);
}

// The objects' line ends here; the TLS element opens the line that the
// decrypted stream's entries go on.
void flow_record_writer::write(const tls_part &part) {
    const flow_record &record = part.record;
    report.end_inline();
    if (record.with_end_order) report.inline_elements({end_order_element(record.facts)});
    if (record.tls.seen) report.inline_element(tls_element(record.tls));
}

void flow_record_writer::finish() {
    report.end_inline();
    // Last, so that the lines before it stand where scripts have always
    // found them.
    if (!community_id.empty()) report.xmlout("community_id", community_id, "", false);
    report.pop();
}

void write_flow_record(xml &report, const flow_record &record) {
    flow_record_writer writer(report, record);
    write_whole_record(writer, record);
}

void write_drop_counters(xml &report, const drop_counters &drops) {
    report.push("drops");
    for (size_t i = 0; i < drop_reason_count; i++) {
        if (!drops.counts[i]) continue;
        attribute_text attrs;
        attrs.add("reason", drop_reason_name(drop_reason(i))).add("count", (unsigned long long)drops.counts[i]);
        std::string attribute = attrs.str();
        attribute.pop_back();  // no space before "/>" here, as always
        report.xmlout(is_anomaly(drop_reason(i)) ? "anomaly" : "drop", "", attribute, false);
    }
    report.pop();
}
