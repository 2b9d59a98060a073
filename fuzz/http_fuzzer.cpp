// libFuzzer target: arbitrary bytes as a finished flow file, through the
// HTTP object extraction (-AH), the carving of every message (-AO), HTTP/2
// carving and the flow's record — framing, de-chunking, pairing, every
// content decoder, HTTP/2 frames and HPACK — which the capture target
// reaches only when a mutated capture still carries well-formed messages.
//
// The first byte chooses the mode:
//   bit 0: the file is made to start with a response line
//   bit 1: bodies are kept coded (-Z)
//   bit 2: the input is "requests \0\xff responses": the requests become
//          the other direction's flow file, for pairing; when they start
//          as an HTTP/2 client does (the preface, an h2c upgrade), both
//          directions go through HTTP/2 carving
//   bit 3: the decoders alone: the rest is a body coded with the coding of
//          bits 4-5, then that of bits 6-7 when it differs, decoded whole
//          and in pieces, which must agree
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/flow_end_steps.h"
#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "flow/tcpdemux.h"
#include "fuzz_scratch.h"
#include "http/content_decoders.h"
#include "report/xml.h"

namespace {

const uint64_t fuzz_decode_cap_bytes = 16 << 20;
// Decoded bytes are kept in memory to be compared: a smaller cap.
const uint64_t fuzz_decode_alone_cap_bytes = 1 << 20;

// The flow's file holds contents, stored as one segment at its start.
void store_whole(tcpip *tcp, const std::string &contents) {
    if (contents.empty()) return;
    tcp->store_packet(reinterpret_cast<const uint8_t *>(contents.data()), uint32_t(contents.size()), tcp->isn, 0);
}

struct decoded_run {
    std::string bytes;
    decode_status status;
};

// Decodes the body fed in pieces cut at the given offsets.
decoded_run decode_in_pieces(const std::vector<content_coding> &applied, byte_view body,
                             const std::vector<size_t> &cuts) {
    decoded_run run;
    body_decoder decoder(applied, fuzz_decode_alone_cap_bytes, [&run](const uint8_t *data, size_t len) {
        run.bytes.append(reinterpret_cast<const char *>(data), len);
        return true;
    });
    size_t from = 0;
    for (size_t cut : cuts) {
        decoder.feed(byte_view{body.data + from, cut - from});
        from = cut;
    }
    decoder.feed(byte_view{body.data + from, body.len - from});
    run.status = decoder.finish();
    return run;
}

// Where the body is cut must not change what is decoded, damaged or not:
// whole, in two halves, and in pieces of a few bytes (streams split
// anywhere between segments) give the same bytes and the same outcome.
void decode_alone(uint8_t flags, const uint8_t *data, size_t size) {
    static const content_coding codings[4] = {content_coding::gzip, content_coding::deflate, content_coding::br,
                                              content_coding::zstd};
    std::vector<content_coding> applied = {codings[(flags >> 4) & 3]};
    if (((flags >> 6) & 3) != ((flags >> 4) & 3)) applied.push_back(codings[(flags >> 6) & 3]);
    byte_view body{data, size};
    std::vector<size_t> halves = {size / 2};
    std::vector<size_t> small_pieces;
    const size_t small_piece_bytes = 7;
    for (size_t at = small_piece_bytes; at < size; at += small_piece_bytes) small_pieces.push_back(at);
    decoded_run whole = decode_in_pieces(applied, body, {});
    for (const std::vector<size_t> &cuts : {halves, small_pieces}) {
        decoded_run split = decode_in_pieces(applied, body, cuts);
        if (split.status != whole.status || split.bytes != whole.bytes) {
            fprintf(stderr, "decoded %zu bytes (%s) whole, %zu bytes (%s) in %zu pieces\n", whole.bytes.size(),
                    decode_status_name(whole.status), split.bytes.size(), decode_status_name(split.status),
                    cuts.size() + 1);
            abort();
        }
    }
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
    descriptor_watch descriptors;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    demux.output_directory = dir;
    demux.settings.md5 = true;
    http_settings http;
    http.split_first_response = true;
    http.carve_messages = true;
    http.max_decoded_body_bytes = fuzz_decode_cap_bytes;
    http.decode_bodies = !(flags & 2);
    xml report(dir + "/report.xml", false);
    report.push("evxml", "xmloutputversion='1.0'");
    flow_end_steps end_steps(demux, &report, http);

    // Both directions go through the flow table as a capture's would: the
    // requests' direction ends first, while the responses' is still open.
    flow_addr key(ipaddr(0x0100000aU), ipaddr(0x0200000aU), 80, 1234, family_ipv4);
    flow_addr other(key.dst, key.src, key.dport, key.sport, key.family);
    capture_time ts = {1, 0};
    tcpip *tcp = demux.create_tcpip(key, flow::NO_VLAN, 0, ts, 0);
    std::string contents = (flags & 1) ? "HTTP/1.1 200 OK\r\n" : "";
    std::string rest = size > 0 ? std::string(reinterpret_cast<const char *>(data) + 1, size - 1) : "";
    if (flags & 4) {
        size_t split = rest.find(std::string("\0\xff", 2));
        if (split != std::string::npos) {
            store_whole(demux.create_tcpip(other, flow::NO_VLAN, 0, ts, 0), rest.substr(0, split));
            demux.remove_flow(other);
            rest = rest.substr(split + 2);
        }
    }
    contents += rest;
    store_whole(tcp, contents);
    demux.remove_flow(key);

    report.pop();
    report.close();
    empty_directory(dir);
    descriptors.check_unchanged();
    return 0;
}
