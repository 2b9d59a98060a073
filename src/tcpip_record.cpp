// The flow's record in the report: one "fileobject" element with the flow
// file's name and size, the connection's attributes, its digest when the
// digest is valid, and the entries of the objects extracted from it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "brisand.h"
#include "md5.h"
#include "tcpdemux.h"
#include "xml.h"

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
unsigned long long recorded_size(const tcpip &tcp) {
    if (tcp.file.failed_writes == 0 && tcp.file.open_errno == 0) return tcp.file_extent;
    struct stat st;
    return lstat(tcp.flow_pathname.c_str(), &st) == 0 ? (unsigned long long)st.st_size : 0;
}

}  // namespace

// A file that was never created has no size to claim: its record carries
// the reason instead.
void tcpip::write_file_state() {
    xml &report = *demux.xreport;
    if (file.created || file.open_errno == 0)
        report.xmlprintf("filesize", "", "%llu", recorded_size(*this));
    if (file.open_errno != 0) report.xmlout("open_error", "", failure_attributes(file.open_errno), false);
    if (file.failed_writes != 0) {
        std::string attrs = failure_attributes(file.write_errno);
        append_attribute(attrs, "failed_writes", (unsigned long long)file.failed_writes);
        report.xmlout("write_error", "", attrs, false);
    }
}

void tcpip::write_record(const std::string &byte_runs) {
    if (!demux.xreport) return;
    xml &report = *demux.xreport;
    report.push("fileobject", "");
    if (!flow_pathname.empty()) report.xmlout("filename", flow_pathname, "", true);
    // file_extent rather than the 32-bit pos_max: a flow past 4 GiB still
    // reports the size its file has.
    write_file_state();
    report.xmlout(PROGRAM_NAME, "", connection_attributes(myflow, out_of_order_count), false);
    // The running digest covers the file only while every write was in order.
    if (out_of_order_count == 0 && md5 && !digest_ended && file.failed_writes == 0) {
        unsigned char digest[md5_t::SIZE];
        MD5Final(digest, md5);
        char hex[md5_t::SIZE * 2 + 1];
        md5_t::makehex(hex, sizeof hex, digest, sizeof digest);
        report.xmlout("hashdigest", hex, "type='MD5'", false);
    }
    if (!byte_runs.empty()) report.xmlout("", byte_runs, "", false);
    report.pop();
}
