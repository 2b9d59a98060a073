#include "report/flow_record_xml.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/program.h"
#include "report/http_message_facts.h"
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
    attribute_text &add_escaped(const char *name, const std::string &value) {
        return add(name, xml::xmlescape(value));
    }
    attribute_text &add(const char *name, unsigned long long value) {
        return add(name, std::to_string(value));
    }
    const std::string &str() const { return text; }

private:
    std::string text;
};

attribute_text connection_attributes(const flow &f, uint64_t out_of_order_count) {
    attribute_text attrs;
    attrs.add("startime", xml::to8601(f.tstart))
        .add("endtime", xml::to8601(f.tlast))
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
    attribute_text attrs;
    if (failure.refused) return attrs.add("errno", 0ull).add("reason", "not a regular file of its own");
    return attrs.add("errno", (unsigned long long)failure.error_number)
        .add_escaped("reason", strerror(failure.error_number));
}

void write_file_state(xml &report, const flow_record &record) {
    if (record.has_size) report.xmlprintf("filesize", "", "%llu", (unsigned long long)record.filesize);
    if (record.open_failed)
        report.xmlout("open_error", "", failure_attributes(record.open_failure).str(), false);
    if (record.failed_writes != 0) {
        attribute_text attrs = failure_attributes(record.write_failure);
        attrs.add("failed_writes", (unsigned long long)record.failed_writes);
        report.xmlout("write_error", "", attrs.str(), false);
    }
}

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

xml_element write_error_element(const object_entry &e) {
    return xml_element("write_error")
        .attribute("errno", (unsigned long long)e.error)
        .attribute("buflen", (unsigned long long)e.wanted)
        .attribute("count", (unsigned long long)e.count);
}

xml_element byte_run_element(const object_entry &e) {
    return xml_element("byte_run")
        .attribute("file_offset", (unsigned long long)e.file_offset)
        .attribute("len", (unsigned long long)e.len);
}

xml_element filename_element(const object_entry &e) { return xml_element("filename").text(e.name); }

xml_element digest_element(const std::string &md5) {
    return xml_element("hashdigest").attribute("type", "MD5").text(md5);
}

// The -AH entries, as they have always been written: a failed write's
// element stands alone, without a line end.
void add_split_entries(std::vector<xml_element> &elements, const std::vector<object_entry> &entries) {
    for (const object_entry &e : entries) {
        if (e.error) {
            elements.push_back(write_error_element(e));
            continue;
        }
        xml_element run = byte_run_element(e);
        // Only a termination request cuts an object short without failing.
        if (e.interrupted) run.attribute("interrupted", "yes");
        elements.push_back(run.child(filename_element(e)).child(digest_element(e.md5)).then_line_end());
    }
}

// Text from the wire goes through the element's escaping, which keeps a
// hostile header's bytes readable and the report valid.
void add_fact_attribute(xml_element &element, const message_fact &fact) {
    switch (fact.type) {
    case message_fact::kind::text: element.attribute(fact.name, fact.text); break;
    case message_fact::kind::number: element.attribute(fact.name, (unsigned long long)fact.number); break;
    case message_fact::kind::flag: element.attribute(fact.name, fact.flag ? "yes" : "no"); break;
    case message_fact::kind::list: element.attribute(fact.name, joined(fact.items)); break;
    }
}

xml_element message_element(const carved_message &m, const carved_object &object) {
    std::string role = object.role;
    xml_element element("http_message");
    element.attribute("index", (unsigned long long)m.index)
        .attribute("object", role)
        .attribute("kind", m.head.is_request ? "request" : "response");
    for (const message_fact &fact : message_facts(m, role)) add_fact_attribute(element, fact);
    if (object.file.interrupted) element.attribute("interrupted", "yes");
    return element;
}

// -AO: one entry per object, with the message's facts, then the walk's end.
void add_carving_entries(std::vector<xml_element> &elements, const http_carving &carving) {
    for (const carved_message &m : carving.messages) {
        for (const carved_object &object : m.objects) {
            const object_entry &e = object.file;
            if (!e.opened) {
                elements.push_back(xml_element("open_error")
                                       .attribute("errno", (unsigned long long)e.open_error)
                                       .child(filename_element(e))
                                       .child(message_element(m, object))
                                       .then_line_end());
                continue;
            }
            xml_element run = byte_run_element(e);
            run.child(filename_element(e));
            run.child(e.error ? write_error_element(e) : digest_element(e.md5));
            elements.push_back(run.child(message_element(m, object)).then_line_end());
        }
    }
    if (carving.messages.empty()) return;
    xml_element summary("http_messages");
    summary.attribute("count", (unsigned long long)carving.messages.size())
        .attribute("stop", walk_stop_name(carving.stop))
        .attribute("stop_offset", (unsigned long long)carving.stop_offset);
    if (carving.gaps_skipped) summary.attribute("gaps", (unsigned long long)carving.gaps_skipped);
    if (carving.interrupted) summary.attribute("interrupted", "yes");
    elements.push_back(summary.then_line_end());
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
    if (d.not_decrypted) e.attribute("not_decrypted", d.not_decrypted);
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
        .attribute("cause", gap.cause)
        .attribute("resynchronised", yes_no(gap.resynchronised));
}

// A decrypted stream's file, as an object's entry is written.
xml_element stream_file_element(const char *tag, const object_entry &e) {
    xml_element element(tag);
    if (!e.opened) return element.attribute("errno", (unsigned long long)e.open_error).child(filename_element(e));
    element.attribute("len", (unsigned long long)e.len).child(filename_element(e));
    return element.child(e.error ? write_error_element(e) : digest_element(e.md5));
}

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
    if (!h.ja3s.full.empty()) e.child(fingerprint_element("ja3s", h.ja3s));
    e.child(decryption_element(t));
    for (const tls_gap &gap : t.direction.gaps) e.child(gap_element(gap));
    if (t.has_plaintext) e.child(stream_file_element("plaintext", t.plaintext));
    if (t.has_early_data) e.child(stream_file_element("early_data", t.early_data));
    return e.then_line_end();
}

}  // namespace

std::vector<xml_element> tls_elements(const flow_record &record) {
    std::vector<xml_element> elements;
    if (!record.tls.seen) return elements;
    elements.push_back(tls_element(record.tls));
    std::vector<xml_element> objects = object_elements(record.decrypted_http);
    elements.insert(elements.end(), objects.begin(), objects.end());
    return elements;
}

std::vector<xml_element> object_elements(const flow_objects &objects) {
    std::vector<xml_element> elements;
    add_split_entries(elements, objects.split);
    add_carving_entries(elements, objects.carving);
    return elements;
}

void write_flow_record(xml &report, const flow_record &record) {
    report.push("fileobject", "");
    if (!record.filename.empty()) report.xmlout("filename", record.filename, "", true);
    write_file_state(report, record);
    report.xmlout(PROGRAM_NAME, "", connection_attributes(record.facts, record.out_of_order_count).str(),
                  false);
    if (!record.md5.empty()) report.xmlout("hashdigest", record.md5, "type='MD5'", false);
    report.inline_elements(object_elements(record.http));
    if (record.with_end_order) report.inline_elements({end_order_element(record.facts)});
    report.inline_elements(tls_elements(record));
    // Last, so that the lines before it stand where scripts have always
    // found them.
    if (!record.community_id.empty()) report.xmlout("community_id", record.community_id, "", false);
    report.pop();
}

void write_drop_counters(xml &report, const drop_counters &drops) {
    report.push("drops");
    for (size_t i = 0; i < drop_reason_count; i++) {
        if (!drops.counts[i]) continue;
        attribute_text attrs;
        attrs.add("reason", drop_reason_name(drop_reason(i))).add("count", (unsigned long long)drops.counts[i]);
        std::string attribute = attrs.str();
        attribute.pop_back();  // no space before "/>" here, as always
        report.xmlout("drop", "", attribute, false);
    }
    report.pop();
}
