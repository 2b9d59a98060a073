// libFuzzer target: arbitrary bytes as a finished flow file, through the
// HTTP object extraction and the flow's record — header search, transfer
// coding, de-chunking, gzip — which the capture target reaches only when a
// mutated capture still carries a well-formed response.
//
// The first byte chooses whether the file is made to start with a response
// line, so most runs get past the status check.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brisand.h"
#include "fuzz_scratch.h"
#include "tcpdemux.h"
#include "xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_http_fuzz");
    debug_level = 0;
    tcpdemux demux;
    demux.outdir = dir;
    demux.opt_after_header = true;
    demux.opt_md5 = true;
    demux.opt_gzip_decompress = !(size > 0 && (data[0] & 2));
    xml report(dir + "/report.xml", false);
    report.push("evxml", "xmloutputversion='1.0'");
    demux.xreport = &report;

    flow_addr key(ipaddr(0x0100000aU), ipaddr(0x0200000aU), 80, 1234, family_ipv4);
    struct timeval ts = {1, 0};
    tcpip *tcp = new tcpip(demux, flow(key, flow::NO_VLAN, ts, ts, 0, 0), 0);
    std::string contents = (size > 0 && (data[0] & 1)) ? "HTTP/1.1 200 OK\r\n" : "";
    if (size > 0) contents.append(reinterpret_cast<const char *>(data) + 1, size - 1);
    FILE *f = fopen(tcp->flow_pathname.c_str(), "wb");
    if (!f) abort();
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
    tcp->file_created = true;
    tcp->pos_max = tcp->file_extent = contents.size();
    delete tcp;

    report.pop();
    report.close();
    empty_directory(dir);
    return 0;
}
