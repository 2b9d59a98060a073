// libFuzzer target: arbitrary bytes as a finished flow file, through the
// HTTP object extraction (-AH), the carving of every message (-AO) and the
// flow's record — framing, de-chunking, pairing, every content decoder —
// which the capture target reaches only when a mutated capture still
// carries well-formed messages.
//
// The first byte chooses the mode:
//   bit 0: the file is made to start with a response line
//   bit 1: bodies are kept coded (-Z)
//   bit 2: the input is "requests \0\xff responses": the requests become
//          the other direction's flow file, for pairing
//   bit 3: the decoders alone: the rest is a body coded with the coding of
//          bits 4-5, then that of bits 6-7 when it differs
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brisand.h"
#include "content_decoders.h"
#include "fuzz_scratch.h"
#include "tcpdemux.h"
#include "xml.h"

namespace {

const uint64_t fuzz_decode_cap_bytes = 16 << 20;

void write_whole(const std::string &path, const std::string &contents) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
}

void decode_alone(uint8_t flags, const uint8_t *data, size_t size) {
    static const content_coding codings[4] = {content_coding::gzip, content_coding::deflate,
                                              content_coding::br, content_coding::zstd};
    std::vector<content_coding> applied = {codings[(flags >> 4) & 3]};
    if (((flags >> 6) & 3) != ((flags >> 4) & 3)) applied.push_back(codings[(flags >> 6) & 3]);
    body_decoder decoder(applied, fuzz_decode_cap_bytes, [](const uint8_t *, size_t) { return true; });
    // Two pieces, so a stream split between calls is exercised too.
    size_t half = size / 2;
    decoder.feed(byte_view{data, half});
    decoder.feed(byte_view{data + half, size - half});
    decoder.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_http_fuzz");
    debug_level = 0;
    uint8_t flags = size > 0 ? data[0] : 0;
    if (flags & 8) {
        decode_alone(flags, data + 1, size - 1);
        return 0;
    }
    tcpdemux demux;
    demux.outdir = dir;
    demux.opt_after_header = true;
    demux.opt_http_messages = true;
    demux.opt_md5 = true;
    demux.max_decoded_bytes = fuzz_decode_cap_bytes;
    demux.opt_gzip_decompress = !(flags & 2);
    xml report(dir + "/report.xml", false);
    report.push("evxml", "xmloutputversion='1.0'");
    demux.xreport = &report;

    flow_addr key(ipaddr(0x0100000aU), ipaddr(0x0200000aU), 80, 1234, family_ipv4);
    struct timeval ts = {1, 0};
    tcpip *tcp = new tcpip(demux, flow(key, flow::NO_VLAN, ts, ts, 0, 0), 0);
    std::string contents = (flags & 1) ? "HTTP/1.1 200 OK\r\n" : "";
    std::string rest = size > 0 ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1) : "";
    if (flags & 4) {
        size_t split = rest.find(std::string("\0\xff", 2));
        if (split != std::string::npos) {
            flow_addr other(key.dst, key.src, key.dport, key.sport, key.family);
            std::string requests_path = dir + "/requests";
            write_whole(requests_path, rest.substr(0, split));
            demux.ended_flow_files[other] = requests_path;
            rest = rest.substr(split + 2);
        }
    }
    contents += rest;
    write_whole(tcp->path(), contents);
    tcp->file.created = true;
    tcp->pos_max = tcp->file_extent = contents.size();
    delete tcp;

    report.pop();
    report.close();
    empty_directory(dir);
    return 0;
}
