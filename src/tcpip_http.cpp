// HTTP object extraction at flow end: a flow file that begins with an
// HTTP/1.1 response is split into its header and its body, a gzip body is
// also written decompressed, and every object leaves an entry for the
// flow's record.
#include "tcpip_http.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "md5.h"
#include "tcpdemux.h"
#include "xml.h"

namespace {

const size_t status_probe_bytes = 4095;       // read from the file's start for the status line
const size_t inflate_output_bytes = 65536;    // decompressed bytes per inflate call
const size_t max_io_bytes = size_t(1) << 30;  // per write() and per inflate input; fits uInt

// An extracted object being written through a descriptor of its own, with
// the digest of what reached it and the counts its entry reports.
class object_file {
public:
    object_file(tcpdemux &demux_, const std::string &name_) : demux(demux_), name(name_) {}
    ~object_file() {
        if (fd >= 0) close(fd);
    }
    bool open() {
        fd = demux.retrying_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return fd >= 0;
    }
    bool is_open() const { return fd >= 0; }
    bool write(const uint8_t *data, size_t len);
    void finish(std::stringstream &entries, long long file_offset);

private:
    object_file(const object_file &) = delete;
    object_file &operator=(const object_file &) = delete;

    tcpdemux &demux;
    std::string name;
    int fd = -1;
    md5_generator digest;       // of the bytes written
    size_t wanted = 0;          // bytes handed to write()
    size_t written = 0;         // bytes the system accepted
    int error = 0;              // errno of the first failure, 0 while none
    bool write_failed = false;  // a write call failed, as opposed to the close
};

// Writes all of it: a single write() stops short of 2 GiB on Linux, and a
// body may be longer. Nothing more is written after a failure.
bool object_file::write(const uint8_t *data, size_t len) {
    if (error) return false;
    wanted += len;
    while (len > 0) {
        ssize_t result = ::write(fd, data, len < max_io_bytes ? len : max_io_bytes);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            error = result < 0 ? errno : EIO;
            write_failed = true;
            return false;
        }
        digest.update(data, size_t(result));
        written += size_t(result);
        data += result;
        len -= size_t(result);
    }
    return true;
}

// Closes the file and appends its byte_run entry, or its write_error entry
// when any write or the close failed.
void object_file::finish(std::stringstream &entries, long long file_offset) {
    if (close(fd) != 0 && !error) error = errno;
    fd = -1;
    if (error) {
        fprintf(stderr, "cannot write %s: %s\n", name.c_str(), strerror(error));
        // A call that wrote nothing returned -1: shown as the largest size.
        size_t count = (write_failed && written == 0) ? SIZE_MAX : written;
        entries << "<write_error errno='" << error << "' buflen='" << wanted << "' count='" << count
                << "'/>";
        return;
    }
    entries << "<byte_run file_offset='" << file_offset << "' len='" << written << "'><filename>"
            << xml::xmlescape(name) << "</filename><hashdigest type='MD5'>"
            << digest.final().hexdigest() << "</hashdigest></byte_run>\n";
}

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
void inflate_gzip(tcpdemux &demux, std::stringstream &entries, const std::string &name,
                  const body_pieces &body) {
    gzip_input input(body);
    z_stream zs{};
    if (!input.member_follows(zs)) return;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[inflate_output_bytes]);
    if (!out || inflateInit2(&zs, 31) != Z_OK) return;  // 31: 32 KiB window, gzip wrapper
    object_file file(demux, name);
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
    if (file.is_open()) file.finish(entries, 0);
}

// Splits the first response: its header, its body as captured, and the body
// decompressed. Everything after the first header is body, further
// responses on the connection included.
void split_response(tcpip &connection, std::stringstream &entries, const char *base, size_t size) {
    const char *crlf = find_crlfcrlf(base, size);
    if (!crlf) return;
    const std::string &path = connection.flow_pathname;
    const uint8_t *start = reinterpret_cast<const uint8_t *>(base);
    size_t header_len = size_t(crlf - base) + 2;  // up to the CR LF ending the last header line
    connection.demux.write_to_file(entries, path + "-HTTP", start, start, header_len);
    if (header_len + 2 >= size) return;
    const uint8_t *body = start + header_len + 2;
    size_t body_len = size - header_len - 2;
    connection.demux.write_to_file(entries, path + "-HTTPBODY", start, body, body_len);
    if (!connection.demux.opt_gzip_decompress) return;
    if (declares_chunked(base, header_len)) {
        inflate_gzip(connection.demux, entries, path + "-HTTPBODY-GZIP",
                     body_pieces(body, body_len, true));
    } else {
        connection.process_gzip(entries, path + "-HTTPBODY-GZIP", body, body_len);
    }
}

bool starts_with_http11_status(int fd) {
    char probe[status_probe_bytes];
    ssize_t got = pread(fd, probe, sizeof probe, 0);
    return got >= 9 && memcmp(probe, "HTTP/1.1 ", 9) == 0;
}

// The file is mapped read-only rather than read: a multi-gigabyte flow then
// costs address space, not resident memory.
void split_mapped_file(tcpip &connection, std::stringstream &entries, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size <= 0) return;
    if (uint64_t(status.st_size) > SIZE_MAX) return;
    size_t size = size_t(status.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return;
    madvise(mapped, size, MADV_SEQUENTIAL);
    split_response(connection, entries, static_cast<const char *>(mapped), size);
    munmap(mapped, size);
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
    size_t value = 0;
    for (; digits < rest.len; digits++) {
        int ch = rest.data[digits];
        int digit = (ch >= '0' && ch <= '9')   ? ch - '0'
                    : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                    : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                               : -1;
        if (digit < 0) break;
        if (value > (SIZE_MAX >> 4)) return false;
        value = value << 4 | size_t(digit);
    }
    if (digits == 0 || digits == rest.len) return false;
    char after = char(rest.data[digits]);
    if (after != '\r' && after != '\n' && after != ';' && !is_line_blank(after)) return false;
    const char *line = reinterpret_cast<const char *>(rest.data);
    const char *line_end = find_byte(line + digits, line + rest.len, '\n');
    if (line_end == line + rest.len) return false;
    if (after == '\r' && line_end != line + digits + 1) return false;
    rest = rest.from(size_t(line_end - line) + 1);
    *size = value;
    return value > 0;
}

void tcpip::process_gzip(std::stringstream &byte_runs, const std::string &name, const uint8_t *data,
                         size_t len) {
    inflate_gzip(demux, byte_runs, name, body_pieces(data, len, false));
}

void tcpip::extract_http_objects(std::stringstream &byte_runs) {
    int fd = demux.retrying_open(flow_pathname.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        perror("open");
        return;
    }
    if (starts_with_http11_status(fd)) split_mapped_file(*this, byte_runs, fd);
    close(fd);
}

void tcpdemux::write_to_file(std::stringstream &ss, const std::string &fname, const uint8_t *base,
                             const uint8_t *buf, size_t buflen) {
    object_file file(*this, fname);
    if (!file.open()) return;
    file.write(buf, buflen);
    file.finish(ss, (long long)(buf - base));
}
