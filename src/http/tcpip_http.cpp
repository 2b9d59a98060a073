// HTTP object extraction at flow end: a flow file that begins with an
// HTTP/1.1 response is split into its header and its body, a gzip body is
// also written decompressed, and every object leaves an entry for the
// flow's record.
#include "http/tcpip_http.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "http/http_framing.h"
#include "output/object_file.h"
#include "flow/tcpdemux.h"

namespace {

const size_t inflate_output_bytes = 65536;    // decompressed bytes per inflate call
const size_t max_io_bytes = size_t(1) << 30;  // per inflate input; fits uInt

// The compressed input of a gzip body, handed to zlib in slices it can take.
class gzip_input {
public:
    explicit gzip_input(const body_pieces &body) : source(body) {}
    // Gives zs the next input bytes; false when the body has ended.
    bool feed(z_stream &zs) {
        if (piece.len == 0 && !source.next(&piece)) return false;
        size_t take = piece.len < max_io_bytes ? piece.len : max_io_bytes;
        zs.next_in = const_cast<Bytef *>(piece.data);
        zs.avail_in = uInt(take);
        piece = piece.from(take);
        return true;
    }
    // Whether the input zs has not consumed yet begins with the gzip
    // identification and the deflate method (RFC 1952 section 2.3.1).
    bool member_follows(const z_stream &zs) const;

private:
    body_pieces source;  // pieces not yet started
    byte_view piece{};   // rest of the current piece, not yet given to zlib
};

bool gzip_input::member_follows(const z_stream &zs) const {
    static const uint8_t magic[3] = {0x1F, 0x8B, 0x08};
    uint8_t head[3];
    size_t have = 0;
    auto take = [&](byte_view bytes) {
        for (size_t i = 0; i < bytes.len && have < sizeof head; i++) head[have++] = bytes.data[i];
    };
    take(byte_view{zs.next_in, zs.avail_in});
    take(piece);
    body_pieces ahead = source;  // a copy: looking ahead consumes nothing
    byte_view next_piece;
    while (have < sizeof head && ahead.next(&next_piece)) take(next_piece);
    return have == sizeof head && memcmp(head, magic, sizeof head) == 0;
}

// Decompresses a gzip body, member after member, into the object file as it
// goes, so memory stays bounded whatever the ratio. A damaged or truncated
// stream keeps what decompressed before the damage.
void inflate_gzip(tcpdemux &demux, std::vector<object_entry> &entries, const std::string &name,
                  const body_pieces &body) {
    gzip_input input(body);
    z_stream zs{};
    if (!input.member_follows(zs)) return;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[inflate_output_bytes]);
    if (!out || inflateInit2(&zs, 31) != Z_OK) return;  // 31: 32 KiB window, gzip wrapper
    object_file file(demux.ring, name);
    bool output_pending = false;  // the last call filled the buffer; zlib may hold more
    for (;;) {
        if (zs.avail_in == 0 && !output_pending && !input.feed(zs)) break;
        uInt input_before = zs.avail_in;
        zs.next_out = out.get();
        zs.avail_out = uInt(inflate_output_bytes);
        int status = inflate(&zs, Z_NO_FLUSH);
        size_t produced = inflate_output_bytes - zs.avail_out;
        output_pending = zs.avail_out == 0;
        if (produced > 0 && ((!file.is_open() && !file.open()) || !file.write(out.get(), produced)))
            break;
        if (termination_requested()) break;
        if (status == Z_STREAM_END) {
            // Concatenated members make one body (RFC 1952 section 2.2).
            if (!input.member_follows(zs) || inflateReset(&zs) != Z_OK) break;
            output_pending = false;
            continue;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        if (input_before > 0 && zs.avail_in == input_before && produced == 0) break;
    }
    inflateEnd(&zs);
    if (file.is_open()) entries.push_back(file.finish(0));
}

// Bytes of the body up to the first hole: a gzip stream cannot go on
// through bytes the capture never had, and reading a hole through the map
// only faults in zero pages.
size_t readable_length(const mapped_flow &flow, byte_span body) {
    for (const byte_span &hole : flow.holes)
        if (hole.end() > body.offset && hole.offset < body.end())
            return hole.offset > body.offset ? size_t(hole.offset - body.offset) : 0;
    return size_t(body.len);
}

void write_object(tcpdemux &demux, std::vector<object_entry> &entries, const std::string &name,
                  const mapped_flow &flow, byte_span span) {
    object_file file(demux.ring, name);
    if (!file.open()) return;
    file.copy_sparse(flow.bytes.data, span, flow.holes);
    entries.push_back(file.finish(span.offset));
}

// Splits the first response: its header, its body as captured, and the body
// decompressed. Everything after the first header is body, further
// responses on the connection included.
void split_response(tcpip &connection, std::vector<object_entry> &entries, const mapped_flow &flow) {
    const char *base = reinterpret_cast<const char *>(flow.bytes.data);
    size_t size = flow.bytes.len;
    const char *crlf = find_crlfcrlf(base, std::min(size, max_head_bytes + 4));
    if (!crlf) return;
    const std::string &path = connection.output->flow_pathname;
    size_t header_len = size_t(crlf - base) + 2;  // up to the CR LF ending the last header line
    write_object(connection.demux, entries, path + "-HTTP", flow, byte_span{0, header_len});
    if (header_len + 2 >= size) return;
    byte_span body{header_len + 2, size - header_len - 2};
    write_object(connection.demux, entries, path + "-HTTPBODY", flow, body);
    if (!connection.demux.opt_gzip_decompress) return;
    const uint8_t *body_start = flow.bytes.data + body.offset;
    size_t readable = readable_length(flow, body);
    if (declares_chunked(base, header_len)) {
        inflate_gzip(connection.demux, entries, path + "-HTTPBODY-GZIP",
                     body_pieces(body_start, readable, true));
    } else {
        connection.process_gzip(entries, path + "-HTTPBODY-GZIP", body_start, readable);
    }
}

bool is_line_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

// Whether the value of one Transfer-Encoding field ends with "chunked".
bool final_coding_is_chunked(const char *value, size_t len) {
    const char *last = value;
    for (size_t i = 0; i < len; i++)
        if (value[i] == ',') last = value + i + 1;
    const char *end = value + len;
    while (last < end && is_line_blank(*last)) last++;
    while (end > last && is_line_blank(end[-1])) end--;
    return size_t(end - last) == 7 && strncasecmp(last, "chunked", 7) == 0;
}

const char *find_byte(const char *from, const char *end, char wanted) {
    const void *found = memchr(from, wanted, size_t(end - from));
    return found ? static_cast<const char *>(found) : end;
}

}  // namespace

const char *find_crlfcrlf(const char *base, size_t len) {
    if (len <= 4) return nullptr;
    const char *last_start = base + len - 5;
    for (const char *p = base; p <= last_start; p++) {
        p = static_cast<const char *>(memchr(p, '\r', size_t(last_start - p) + 1));
        if (!p) return nullptr;
        if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return p;
    }
    return nullptr;
}

bool declares_chunked(const char *header, size_t len) {
    static const char field_name[] = "transfer-encoding";
    const size_t name_len = sizeof field_name - 1;
    const char *end = header + len;
    const char *line = find_byte(header, end, '\n');  // the status line is no field
    bool chunked = false;
    while (line < end) {
        line++;
        const char *line_end = find_byte(line, end, '\n');
        const char *text_end = (line_end > line && line_end[-1] == '\r') ? line_end - 1 : line_end;
        const char *colon = find_byte(line, text_end, ':');
        // With several Transfer-Encoding fields, the last one holds the final coding.
        if (colon < text_end && size_t(colon - line) == name_len &&
            strncasecmp(line, field_name, name_len) == 0)
            chunked = final_coding_is_chunked(colon + 1, size_t(text_end - colon - 1));
        line = line_end;
    }
    return chunked;
}

body_pieces::body_pieces(const uint8_t *data, size_t len, bool chunked_)
    : rest{data, len}, chunked(chunked_) {}

bool body_pieces::next(byte_view *piece) {
    if (ended) return false;
    if (!chunked) {
        ended = true;
        *piece = rest;
        rest = rest.from(rest.len);
        return piece->len > 0;
    }
    size_t size = 0;
    if (!next_chunk_size(&size) || rest.len == 0) {
        ended = true;
        return false;
    }
    *piece = rest.first(size);
    rest = rest.from(piece->len);
    if (piece->len < size) ended = true;  // the capture ends inside this chunk
    return true;
}

// Reads the CR LF that ends the previous chunk's data, then a chunk-size line
// (RFC 9112 section 7.1): hex digits, then extensions or blanks up to the line
// end. False at the last chunk (size 0) and wherever the framing is damaged
// or cut short. A bare LF is taken as a line end (RFC 9112 section 2.2).
bool body_pieces::next_chunk_size(size_t *size) {
    if (!first_chunk) {
        if (rest.u8(0) == '\r' && rest.u8(1) == '\n') {
            rest = rest.from(2);
        } else if (rest.u8(0) == '\n') {
            rest = rest.from(1);
        } else {
            return false;
        }
    }
    first_chunk = false;
    size_t digits = 0;
    uint64_t value = 0;
    if (!read_chunk_size(rest, &value, &digits)) return false;
    if (digits == 0 || digits == rest.len) return false;
    char after = char(rest.data[digits]);
    if (after != '\r' && after != '\n' && after != ';' && !is_line_blank(after)) return false;
    const char *line = reinterpret_cast<const char *>(rest.data);
    const char *line_end = find_byte(line + digits, line + rest.len, '\n');
    if (line_end == line + rest.len) return false;
    if (after == '\r' && line_end != line + digits + 1) return false;
    rest = rest.from(size_t(line_end - line) + 1);
    *size = size_t(value);
    return value > 0;
}

void tcpip::process_gzip(std::vector<object_entry> &byte_runs, const std::string &name,
                         const uint8_t *data, size_t len) {
    inflate_gzip(demux, byte_runs, name, body_pieces(data, len, false));
}

// Every write that reaches the file's first bytes is copied here in the
// order it is queued, which is the order the writer applies it; bytes
// never written read as zeros, as the file's holes do.
void tcpip::note_head_bytes(const uint8_t *data, uint32_t length, uint64_t file_position) {
    const size_t head_image_bytes = flow_output::head_image_bytes;
    if (file_position >= head_image_bytes || length == 0) return;
    std::unique_ptr<uint8_t[]> &head_image = out().head_image;
    if (!head_image) {
        head_image.reset(new (std::nothrow) uint8_t[head_image_bytes]());
        output->head_image_lost = !head_image;
        if (!head_image) return;
    }
    size_t count = std::min<size_t>(length, head_image_bytes - size_t(file_position));
    memcpy(head_image.get() + file_position, data, count);
}

// Splitting (-AH) and carving a flow on its own file touch no other flow;
// pairing a response with the other direction's requests, and keeping a
// flow's requests for its other direction, happen at its end (-AO).
bool tcpip::end_involves_other_flows() const {
    if (!demux.opt_http_messages) return false;
    if (!output || output->head_image_lost || output->file_extent == 0)
        return true;  // nothing to judge by: as if it might
    const flow_output &o = *output;
    if (!o.head_image) return false;  // zeros start no message
    const uint64_t file_extent = o.file_extent;
    byte_view start{o.head_image.get(),
                    size_t(std::min<uint64_t>(file_extent, flow_output::head_image_bytes))};
    // A flow that starts as a response does looks for the other
    // direction's requests, whether or not a message follows.
    if (starts_with_response(start)) return true;
    return !cannot_start_message(start, file_extent <= flow_output::head_image_bytes);
}

// Every write reached the file, so its first bytes are the image's: most
// flows are then judged without opening their file again.
bool tcpip::head_image_is_exact() const {
    if (!output) return false;
    const flow_file &file = output->file;
    return file.created && file.open_errno == 0 && file.failed_writes == 0 && !output->head_image_lost;
}

// One opening of the flow file serves both extractions; none is needed
// when the image of its first bytes is exact and rules both out.
void tcpip::extract_http_objects(flow_objects &objects) {
    const flow_output &o = out();
    mapped_flow flow;
    auto open_file = [&] {
        if (flow.open(demux.ring, o.flow_pathname)) return true;
        fprintf(stderr, "open: %s\n", strerror(flow.open_error));
        return false;
    };
    uint8_t probe[flow_output::head_image_bytes];  // the status line's start, or most of a start line
    size_t got = size_t(std::min<uint64_t>(o.file_extent, sizeof probe));
    bool read_back = !head_image_is_exact();
    if (read_back) {
        if (!open_file()) return;
        got = flow.read_start(probe, sizeof probe);
    } else if (o.head_image) {
        memcpy(probe, o.head_image.get(), got);
    } else {
        memset(probe, 0, got);  // nothing stored there: a hole
    }
    bool split = demux.opt_after_header && got >= 9 && memcmp(probe, "HTTP/1.1 ", 9) == 0;
    // A start that is only cut short by the probe's end (a token with no
    // line end yet, as a quarter of random payloads begin) is mapped and
    // walked only when its bytes leave a message possible.
    const byte_view start{probe, got};
    http_head head;
    bool carve = demux.opt_http_messages && parse_head(start, &head) != head_outcome::not_a_message &&
                 !cannot_start_message(start, got < sizeof probe);
    if (!split && !carve) return;
    if (!read_back && !open_file()) return;
    if (!flow.map()) return;
    if (split) split_response(*this, objects.split, flow);
    if (carve) carve_http_messages(flow, objects.carving);
}

// A response direction is paired with the requests of the other direction,
// whose file is complete or, while it still runs, holds every request
// answered so far.
void tcpip::carve_http_messages(const mapped_flow &flow, http_carving &carving) {
    std::vector<request_facts> requests;
    bool paired = false;
    if (starts_with_response(flow.bytes)) {
        std::string other = demux.opposite_flow_file(myflow);
        if (!other.empty()) {
            requests = read_requests(demux, other);
            paired = true;
        }
    }
    carving = ::carve_http_messages(demux, out().flow_pathname, flow, paired ? &requests : nullptr);
}
