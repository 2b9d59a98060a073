#include "report/range_join_report.h"

#include <cstring>

#include "report/flow_record_json.h"
#include "report/scan_findings.h"

void range_join_writer::take(const std::vector<carved_object> &objects, int status, const std::string &range_text,
                             const url_parts &url) {
    content_range range;
    for (const carved_object &object : objects) {
        if (!object.file.opened || object.file.error) continue;
        const bool body = strcmp(object.role, "body") == 0 && status == 206;
        const std::string &said = body ? range_text : object.part.content_range;
        if ((body || strcmp(object.role, "part") == 0) && parse_content_range(said, &range))
            joins.add(url.full, url.domain, object.file.served_name, range, object.file);
    }
}

void range_join_writer::take_message(const carved_message &m) {
    if (!m.head.is_request) take(m.objects, m.head.status, m.head.content_range, m.url);
}

void range_join_writer::take_h2_stream(const h2_stream_record &stream, bool server) {
    if (server) take(stream.objects, stream.status, stream.content_range, stream.url);
}

std::vector<xml_element> range_join_elements(const std::vector<range_join> &outcomes) {
    std::vector<xml_element> elements;
    for (const range_join &join : outcomes) {
        xml_element element("range_join");
        element.attribute("url", join.url)
            .attribute("size", (unsigned long long)join.size)
            .attribute("pieces", (unsigned long long)join.pieces)
            .attribute("joined", join.joined ? "yes" : "no");
        if (join.conflicting_bytes) element.attribute("conflicting_bytes", (unsigned long long)join.conflicting_bytes);
        if (join.entry.opened || join.entry.open_error) element.child(xml_element("filename").text(join.entry.name));
        const std::pair<const char *, const std::string *> digests[] = {
            {"MD5", &join.entry.md5}, {"SHA1", &join.entry.sha1}, {"SHA256", &join.entry.sha256}};
        for (const auto &digest : digests)
            if (!digest.second->empty())
                element.child(xml_element("hashdigest").attribute("type", digest.first).text(*digest.second));
        std::vector<xml_element> findings;
        add_findings_elements(findings, join.entry.findings);
        for (const xml_element &finding : findings) element.child(finding);
        for (const byte_span &gap : join.missing)
            element.child(xml_element("missing")
                              .attribute("offset", (unsigned long long)gap.offset)
                              .attribute("len", (unsigned long long)gap.len));
        elements.push_back(element.then_line_end());
    }
    return elements;
}

json_array range_join_array(const std::vector<range_join> &outcomes) {
    json_array array;
    for (const range_join &join : outcomes) {
        json_array missing;
        for (const byte_span &gap : join.missing)
            missing.add(json_object().number("offset", gap.offset).number("len", gap.len));
        json_object fields;
        fields.text("url", join.url)
            .number("size", join.size)
            .number("pieces", join.pieces)
            .flag("joined", join.joined);
        if (join.conflicting_bytes) fields.number("conflicting_bytes", join.conflicting_bytes);
        if (join.joined) {
            json_object file;
            file.text("path", join.entry.name)
                .object("hash", hash_object(join.entry.md5, join.entry.sha1, join.entry.sha256));
            add_findings_fields(file, join.entry.findings);
            fields.object("file", file);
        }
        fields.whole_array("missing", missing);
        array.add(fields);
    }
    return array;
}
