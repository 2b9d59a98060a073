// Pieces of the HTTP object extraction that work on bytes alone: the end of
// the response header, the transfer coding it declares, and the body's bytes
// with the chunked coding taken off.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "base/brisand.h"
#include "output/object_file.h"

class file_ring;

// -AH: a flow file that begins with an HTTP/1.1 response is split into its
// header (<flow>-HTTP) and its body (<flow>-HTTPBODY), and with gunzip a
// gzip body is also written decompressed (<flow>-HTTPBODY-GZIP). The
// entries of the objects written, in that order.
std::vector<object_entry> split_first_response(file_ring &ring, const std::string &path,
                                               const mapped_flow &flow, bool gunzip);

// The first CR LF CR LF in base[0, len), by its first byte, tried at the
// positions 0 to len - 5 only: a blank line in the last four bytes, with
// nothing after it, is not found. Null when there is none.
const char *find_crlfcrlf(const char *base, size_t len);

// Whether a response header (status line and header lines, len bytes)
// declares the chunked transfer coding as its final coding (RFC 9112
// section 6.1). Field names and codings are compared without regard to case.
bool declares_chunked(const char *header, size_t len);

// A response body read piece by piece, without copying: the bytes as they
// stand, or the chunks' data with the chunked framing (RFC 9112 section 7.1)
// taken off. The framing of a captured body may be cut short or damaged; the
// pieces then end at the last data that can be trusted, and no read goes
// past the buffer.
class body_pieces {
public:
    body_pieces(const uint8_t *data, size_t len, bool chunked_);
    // The next non-empty piece into *piece; false when the body has ended.
    bool next(byte_view *piece);

private:
    bool next_chunk_size(size_t *size);

    byte_view rest;           // bytes not yet read
    bool chunked;             // rest is chunked framing, not body bytes
    bool ended = false;       // last chunk, damaged framing or end of data seen
    bool first_chunk = true;  // no chunk data yet, so no CR LF to skip before a size line
};
