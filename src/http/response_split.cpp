// The first-response split on the framing and the content decoders that
// the carving of every message (-AO) uses, keeping the split's own,
// older reading of where the header ends and what it declares.
#include "http/response_split.h"

#include <cstdint>

#include "base/termination.h"
#include "http/content_decoders.h"
#include "http/http_framing.h"

namespace {

void write_object(file_ring &ring, std::vector<object_entry> &entries, const std::string &name, const mapped_flow &flow,
                  byte_span span) {
    object_file file(ring, name);
    if (!file.open()) {
        entries.push_back(file.refusal());
        return;
    }
    file.copy_sparse(flow.bytes.data, span, flow.holes);
    entries.push_back(file.finish(span.offset));
}

// The body's bytes a decoder may read, as pieces of the flow: the chunks'
// data when the header declares chunked, the body itself otherwise. A
// line of the chunked framing may be of any length here, as it always
// could be for this split.
std::vector<byte_span> coded_pieces(byte_view readable_body, uint64_t body_offset, bool chunked) {
    std::vector<byte_span> pieces;
    if (!chunked) {
        pieces.push_back(byte_span{body_offset, readable_body.len});
        return pieces;
    }
    uint64_t wire_len = 0;
    bool complete = false;
    frame_chunked(readable_body, &pieces, &wire_len, &complete, SIZE_MAX);
    for (byte_span &piece : pieces) piece.offset += body_offset;
    return pieces;
}

// The file is made only when the first bytes decompress, so a body that
// starts no gzip member leaves none; a damaged or cut stream keeps what
// decompressed before the damage, and a termination request stops it
// after the output at hand.
void gunzip_body(file_ring &ring, std::vector<object_entry> &entries, const std::string &name, const mapped_flow &flow,
                 const std::vector<byte_span> &pieces) {
    object_file file(ring, name);
    bool refused = false;
    body_decoder decoder({content_coding::gzip}, UINT64_MAX, [&](const uint8_t *data, size_t len) {
        if (!file.is_open() && !file.open()) {
            refused = true;
            return false;
        }
        return file.write(data, len) && !termination_requested();
    });
    for (const byte_span &piece : pieces) {
        if (!decoder.feed(byte_view{flow.bytes.data + piece.offset, size_t(piece.len)})) break;
        if (termination_requested()) break;
    }
    if (file.is_open()) entries.push_back(file.finish(0));
    if (refused) entries.push_back(file.refusal());
}

}  // namespace

std::vector<object_entry> split_first_response(file_ring &ring, const std::string &flow_path, const mapped_flow &flow,
                                               bool gunzip) {
    std::vector<object_entry> entries;
    const byte_view bytes = flow.bytes;
    size_t blank_line = 0;
    if (!find_crlf_blank_line(bytes.first(max_head_bytes + 4), &blank_line)) return entries;
    const size_t header_len = blank_line + 2;  // through the CR LF ending the last field line
    write_object(ring, entries, flow_path + "-HTTP", flow, byte_span{0, header_len});
    if (header_len + 2 >= bytes.len) return entries;
    const byte_span body{header_len + 2, bytes.len - header_len - 2};
    write_object(ring, entries, flow_path + "-HTTPBODY", flow, body);
    if (!gunzip) return entries;
    const size_t readable_len = size_t(bytes_before_hole(flow.holes, body));
    const byte_view readable = bytes.from(size_t(body.offset)).first(readable_len);
    bool chunked = last_transfer_coding_is_chunked(bytes.first(header_len));
    gunzip_body(ring, entries, flow_path + "-HTTPBODY-GZIP", flow, coded_pieces(readable, body.offset, chunked));
    return entries;
}
