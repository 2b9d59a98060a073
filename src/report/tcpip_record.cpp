// The flow's record in the report: one "fileobject" element with the flow
// file's name and size, the connection's attributes, its digest when the
// digest is valid, and the entries of the objects extracted from it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/brisand.h"
#include "base/md5.h"
#include "flow/tcpdemux.h"
#include "report/xml.h"
#include "http/http_objects.h"

namespace {

// IPv6 in its text form (RFC 5952); IPv4, and anything not IPv6, as the
// first four bytes in dotted decimal.
std::string address_text(const ipaddr &address, uint16_t family) {
    char text[64];
    if (family == family_ipv6 && brisand::inet_ntop(family_ipv6, address.addr, text, sizeof text))
        return text;
    snprintf(text, sizeof text, "%u.%u.%u.%u", address.addr[0], address.addr[1], address.addr[2],
             address.addr[3]);
    return text;
}

void append_attribute(std::string &attrs, const char *name, const std::string &value) {
    attrs += name;
    attrs += "='";
    attrs += value;
    attrs += "' ";
}

void append_attribute(std::string &attrs, const char *name, unsigned long long value) {
    append_attribute(attrs, name, std::to_string(value));
}

// Every attribute is followed by one space, so the empty element that
// carries them ends in "' />".
std::string connection_attributes(const flow &f, uint64_t out_of_order_count) {
    std::string attrs;
    append_attribute(attrs, "startime", xml::to8601(f.tstart));
    append_attribute(attrs, "endtime", xml::to8601(f.tlast));
    append_attribute(attrs, "src_ipn", address_text(f.src, f.family));
    append_attribute(attrs, "dst_ipn", address_text(f.dst, f.family));
    append_attribute(attrs, "packets", f.packet_count);
    append_attribute(attrs, "srcport", f.sport);
    append_attribute(attrs, "dstport", f.dport);
    append_attribute(attrs, "family", f.family);
    append_attribute(attrs, "out_of_order_count", out_of_order_count);
    return attrs;
}

// errno and text of a failure, as the attributes of its element.
std::string failure_attributes(int error) {
    std::string attrs;
    if (error == flow_file::refused_entry) {
        append_attribute(attrs, "errno", 0ull);
        append_attribute(attrs, "reason", "not a regular file of its own");
    } else {
        append_attribute(attrs, "errno", (unsigned long long)error);
        append_attribute(attrs, "reason", xml::xmlescape(strerror(error)));
    }
    return attrs;
}

// The size the file has: after a failed write or open that is what the
// file system says, not what the flow tried to write.
unsigned long long recorded_size(const flow_output &out) {
    if (out.file.failed_writes == 0 && out.file.open_errno == 0) return out.file_extent;
    struct stat st;
    return lstat(out.flow_pathname.c_str(), &st) == 0 ? (unsigned long long)st.st_size : 0;
}

// Header text from the wire as XML can hold it: the report writer's own
// escaping keeps a hostile header's bytes readable and the report valid.
std::string wire_text(const std::string &raw) { return xml::xmlescape(raw); }

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The -AH entries, as they have always been written.
std::string split_entries(const std::vector<object_entry> &entries) {
    std::string text;
    for (const object_entry &e : entries) {
        if (e.error) {
            text += "<write_error errno='" + std::to_string(e.error) + "' buflen='" +
                    std::to_string(e.wanted) + "' count='" + std::to_string(e.count) + "'/>";
            continue;
        }
        // Only a termination request cuts an object short without failing.
        text += "<byte_run file_offset='" + std::to_string(e.file_offset) + "' len='" +
                std::to_string(e.len) + (e.interrupted ? "' interrupted='yes" : "") +
                "'><filename>" + xml::xmlescape(e.name) +
                "</filename><hashdigest type='MD5'>" + e.md5 + "</hashdigest></byte_run>\n";
    }
    return text;
}

void append_wire_attribute(std::string &attrs, const char *name, const std::string &value) {
    if (!value.empty()) attrs += std::string(" ") + name + "='" + wire_text(value) + "'";
}

void append_number(std::string &attrs, const char *name, unsigned long long value) {
    attrs += std::string(" ") + name + "='" + std::to_string(value) + "'";
}

std::string header_facts(const carved_message &m) {
    std::string attrs;
    const http_head &head = m.head;
    attrs += head.version_minor == 0 ? " version='1.0'" : " version='1.1'";
    if (head.is_request) {
        append_wire_attribute(attrs, "method", head.method);
        append_wire_attribute(attrs, "target", head.target);
    } else {
        append_number(attrs, "status", unsigned(head.status));
        if (m.interim) attrs += " interim='yes'";
    }
    if (m.head_after_gap) attrs += " after_gap='yes'";
    append_wire_attribute(attrs, "host", head.host);
    append_wire_attribute(attrs, "content_type", head.content_type);
    if (head.has_content_length) append_number(attrs, "content_length", head.content_length);
    append_wire_attribute(attrs, "transfer_coding", joined(head.transfer_codings));
    append_wire_attribute(attrs, "content_coding", joined(head.content_codings));
    if (m.paired) {
        append_wire_attribute(attrs, "request_method", m.request.method);
        append_wire_attribute(attrs, "request_target", m.request.target);
    }
    return attrs;
}

std::string body_facts(const carved_message &m) {
    std::string attrs = std::string(" framing='") + body_framing_name(m.framing) + "'";
    append_number(attrs, "body_bytes", m.body_bytes);
    attrs += m.body_damage ? std::string(" complete='no' damage='") + m.body_damage + "'"
                           : std::string(" complete='yes'");
    if (m.body_missing) append_number(attrs, "missing_bytes", m.body_missing);
    if (m.body_gap_bytes) append_number(attrs, "gap_bytes", m.body_gap_bytes);
    return attrs;
}

std::string message_element(const carved_message &m, const carved_object &object) {
    std::string role = object.role;
    std::string attrs = " index='" + std::to_string(m.index) + "' object='" + role + "' kind='" +
                        (m.head.is_request ? "request'" : "response'");
    if (role == "header") attrs += header_facts(m);
    if (role == "body") attrs += body_facts(m);
    if (role == "decoded") {
        append_wire_attribute(attrs, "codings", joined(m.codings));
        attrs += std::string(" decoding='") + (m.decoding ? m.decoding : "none") + "'";
    }
    if (object.file.interrupted) attrs += " interrupted='yes'";
    return "<http_message" + attrs + "/>";
}

// -AO: one entry per object, with the message's facts.
std::string carving_entries(const http_carving &carving) {
    std::string text;
    for (const carved_message &m : carving.messages) {
        for (const carved_object &object : m.objects) {
            const object_entry &e = object.file;
            std::string name = "<filename>" + xml::xmlescape(e.name) + "</filename>";
            if (!e.opened) {
                text += "<open_error errno='" + std::to_string(e.open_error) + "'>" + name +
                        message_element(m, object) + "</open_error>\n";
                continue;
            }
            text += "<byte_run file_offset='" + std::to_string(e.file_offset) + "' len='" +
                    std::to_string(e.len) + "'>" + name;
            if (e.error) {
                text += "<write_error errno='" + std::to_string(e.error) + "' buflen='" +
                        std::to_string(e.wanted) + "' count='" + std::to_string(e.count) + "'/>";
            } else {
                text += "<hashdigest type='MD5'>" + e.md5 + "</hashdigest>";
            }
            text += message_element(m, object) + "</byte_run>\n";
        }
    }
    if (!carving.messages.empty()) {
        text += "<http_messages count='" + std::to_string(carving.messages.size()) + "' stop='" +
                walk_stop_name(carving.stop) + "' stop_offset='" +
                std::to_string(carving.stop_offset) + "'" +
                (carving.gaps_skipped ? " gaps='" + std::to_string(carving.gaps_skipped) + "'" : "") +
                (carving.interrupted ? " interrupted='yes'" : "") + "/>\n";
    }
    return text;
}

}  // namespace

std::string render_object_entries(const flow_objects &objects) {
    return split_entries(objects.split) + carving_entries(objects.carving);
}

// A file that was never created has no size to claim: its record carries
// the reason instead.
void tcpip::write_file_state() {
    xml &report = *demux.xreport;
    const flow_file &file = out().file;
    if (file.created || file.open_errno == 0)
        report.xmlprintf("filesize", "", "%llu", recorded_size(*output));
    if (file.open_errno != 0) report.xmlout("open_error", "", failure_attributes(file.open_errno), false);
    if (file.failed_writes != 0) {
        std::string attrs = failure_attributes(file.write_errno);
        append_attribute(attrs, "failed_writes", (unsigned long long)file.failed_writes);
        report.xmlout("write_error", "", attrs, false);
    }
}

void tcpip::write_record(const flow_objects &objects) {
    if (!demux.xreport) return;
    std::string byte_runs = render_object_entries(objects);
    xml &report = *demux.xreport;
    flow_output &o = out();
    const std::string &flow_pathname = o.flow_pathname;
    report.push("fileobject", "");
    if (!flow_pathname.empty()) report.xmlout("filename", flow_pathname, "", true);
    // file_extent rather than the 32-bit pos_max: a flow past 4 GiB still
    // reports the size its file has.
    write_file_state();
    report.xmlout(PROGRAM_NAME, "", connection_attributes(myflow, o.out_of_order_count), false);
    // The running digest covers the file only while every write was in order
    // and none was lost.
    if (o.out_of_order_count == 0 && o.md5 && !o.digest_ended && o.file.failed_writes == 0 &&
        o.file.open_errno == 0) {
        unsigned char digest[md5_t::SIZE];
        MD5Final(digest, o.md5);
        char hex[md5_t::SIZE * 2 + 1];
        md5_t::makehex(hex, sizeof hex, digest, sizeof digest);
        report.xmlout("hashdigest", hex, "type='MD5'", false);
    }
    if (!byte_runs.empty()) report.xmlout("", byte_runs, "", false);
    report.pop();
}
