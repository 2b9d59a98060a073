#include "report/flow_record_xml.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/program.h"
#include "report/http_message_facts.h"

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

}  // namespace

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
