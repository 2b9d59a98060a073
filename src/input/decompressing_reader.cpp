// Streaming decompression of captures kept compressed: a fixed input
// buffer and the decoders' own windows are all the memory it takes,
// whatever the size of the capture.
#define _GNU_SOURCE 1  // fopencookie
#include "input/decompressing_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY 1  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/zlib_inflate.h"

namespace {

constexpr size_t input_buffer_bytes = 256 * 1024;

zlib_inflater *gzip_of(void *state) { return static_cast<zlib_inflater *>(state); }
ZSTD_DStream *zstd_of(void *state) { return static_cast<ZSTD_DStream *>(state); }

}  // namespace

stream_compression detect_compression(const uint8_t *head, size_t len) {
    if (len >= 4 && head[0] == 0x1F && head[1] == 0x8B) return stream_compression::gzip;
    if (len >= 4 && head[0] == 0x28 && head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD)
        return stream_compression::zstd;
    return stream_compression::none;
}

const char *compression_name(stream_compression kind) {
    switch (kind) {
    case stream_compression::gzip: return "gzip";
    case stream_compression::zstd: return "zstd";
    case stream_compression::none: break;
    }
    return "none";
}

decompressing_reader::decompressing_reader(int fd_, const uint8_t *head, size_t head_len,
                                           uint64_t zstd_window_max_bytes)
    : fd(fd_), compression(detect_compression(head, head_len)),
      zstd_window_max(zstd_window_max_bytes) {
    struct stat info;
    source_may_wait = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    input = static_cast<uint8_t *>(malloc(input_buffer_bytes));
    if (!input) {
        end_damaged("cannot allocate the read buffer");
        return;
    }
    if (head_len > head_capacity_bytes) head_len = head_capacity_bytes;
    if (head_len > 0) memcpy(input, head, head_len);
    input_len = head_len;
    sniffed_bytes = head_len;
    if (compression == stream_compression::gzip) {
        zlib_inflater *inflater = new (std::nothrow) zlib_inflater;
        if (inflater && inflater->start(zlib_wrapper::gzip)) {
            gzip_state = inflater;
        } else {
            delete inflater;
            end_damaged("cannot start the gzip decoder");
        }
    } else if (compression == stream_compression::zstd) {
        zstd_state = ZSTD_createDStream();
        // The library's own default stops at 128 MiB; each frame's window is
        // checked against the run's bound before it is decoded.
        if (!zstd_state ||
            ZSTD_isError(ZSTD_DCtx_setParameter(zstd_of(zstd_state), ZSTD_d_windowLogMax,
                                                ZSTD_WINDOWLOG_MAX)))
            end_damaged("cannot start the zstd decoder");
    }
}

decompressing_reader::~decompressing_reader() {
    delete gzip_of(gzip_state);
    if (zstd_state) ZSTD_freeDStream(zstd_of(zstd_state));
    free(input);
    if (fd >= 0) close(fd);
}

ssize_t decompressing_reader::end_damaged(const std::string &why) {
    if (damage_text.empty()) damage_text = why;
    stream_ended = true;
    return 0;
}

bool decompressing_reader::fill_input() {
    if (source_ended || read_failed) return false;
    if (input_pos > 0) {
        memmove(input, input + input_pos, input_len - input_pos);
        input_len -= input_pos;
        input_pos = 0;
    }
    for (;;) {
        before_reading_source();
        ssize_t got = ::read(fd, input + input_len, input_buffer_bytes - input_len);
        if (got > 0) {
            input_len += size_t(got);
            source_bytes += uint64_t(got);
            return true;
        }
        if (got < 0 && errno == EINTR) {
            interrupted = true;
            return false;
        }
        if (got < 0) {
            read_failed = true;
            read_errno = errno;
        } else {
            source_ended = true;
        }
        return false;
    }
}

ssize_t decompressing_reader::read(uint8_t *out, size_t len) {
    ssize_t count = read_decoded(out, len);
    for (ssize_t i = 0; i < count && content_head_len < sizeof(content_head_bytes); i++)
        content_head_bytes[content_head_len++] = out[i];
    return count;
}

ssize_t decompressing_reader::read_decoded(uint8_t *out, size_t len) {
    interrupted = false;
    if (read_failed) {
        errno = read_errno;
        return -1;
    }
    if (stream_ended || len == 0) return 0;
    switch (compression) {
    case stream_compression::gzip: return read_gzip(out, len);
    case stream_compression::zstd: return read_zstd(out, len);
    case stream_compression::none: break;
    }
    return read_plain(out, len);
}

void decompressing_reader::before_reading_source() {
    if (!source_may_wait || !wait_listener) return;
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) wait_listener->input_waits();
}

// The bytes sniffed for detection first, then straight from the source
// into the caller's buffer: no copy for an uncompressed stream.
ssize_t decompressing_reader::read_plain(uint8_t *out, size_t len) {
    if (input_pos < input_len) {
        size_t count = input_len - input_pos < len ? input_len - input_pos : len;
        memcpy(out, input + input_pos, count);
        input_pos += count;
        return ssize_t(count);
    }
    before_reading_source();
    ssize_t got = ::read(fd, out, len);
    if (got > 0) source_bytes += uint64_t(got);
    if (got == 0) stream_ended = true;
    return got;
}

// The inflater's steps run here, not through its sink: the output goes
// straight into the caller's buffer, and a call returns as soon as some is
// there, so the loop is over refills of the input buffer.
ssize_t decompressing_reader::read_gzip(uint8_t *out, size_t len) {
    zlib_inflater *inflater = gzip_of(gzip_state);
    size_t produced = 0;
    while (produced == 0) {
        bool have_input = input_pos < input_len || fill_input();
        if (!have_input && (read_failed || interrupted)) return -1;
        // A file may end between two members, not inside one; inside one,
        // the decoder may still hold output for a caller whose buffer was full.
        if (!have_input && !frame_open) {
            stream_ended = true;
            return 0;
        }
        if (have_input && !frame_open && input[input_pos] != 0x1F) {
            // Padding or other bytes after the last member: gzip itself
            // only warns about those.
            return end_damaged("bytes after the end of the gzip data");
        }
        size_t consumed = 0;
        const byte_view available{input + input_pos, input_len - input_pos};
        inflate_status status = inflater->inflate_into(available, out, len, &consumed, &produced);
        input_pos += consumed;
        frame_open = true;
        if (status == inflate_status::stream_end) {
            frame_open = false;
            inflater->start(zlib_wrapper::gzip);
        } else if (status == inflate_status::corrupt) {
            return end_decoded(produced, std::string("corrupt gzip data: ") + inflater->message());
        } else if (!have_input && produced == 0) {
            return end_damaged("gzip data cut short");
        }
    }
    return ssize_t(produced);
}

// At a frame's start: whether the window its header asks for is within the
// bound. A header the decoder cannot parse is left to it, to be named as
// corrupt; one cut by the source's end, to be named as cut.
decompressing_reader::window_check decompressing_reader::check_zstd_window() {
    ZSTD_frameHeader header;
    size_t needed = ZSTD_getFrameHeader(&header, input + input_pos, input_len - input_pos);
    while (needed > 0 && !ZSTD_isError(needed) && input_len - input_pos < needed) {
        if (!fill_input()) return interrupted || read_failed ? window_check::waiting : window_check::allowed;
        needed = ZSTD_getFrameHeader(&header, input + input_pos, input_len - input_pos);
    }
    if (needed != 0 || header.frameType != ZSTD_frame || header.windowSize <= zstd_window_max)
        return window_check::allowed;
    uint64_t frame_offset = sniffed_bytes + source_bytes - (input_len - input_pos);
    const uint64_t mebibyte = 1 << 20;
    damage_text = "the zstd frame at compressed byte " + std::to_string(frame_offset) +
                  " asks for a window of " + std::to_string(header.windowSize) + " bytes (" +
                  std::to_string((header.windowSize + mebibyte - 1) / mebibyte) +
                  " MiB), above --zstd-window-max " + std::to_string(zstd_window_max / mebibyte) +
                  " MiB";
    refused_by_limit = true;
    stream_ended = true;
    return window_check::refused;
}

ssize_t decompressing_reader::read_zstd(uint8_t *out, size_t len) {
    ZSTD_outBuffer output = {out, len, 0};
    while (output.pos == 0) {
        bool have_input = input_pos < input_len || fill_input();
        if (!have_input && (read_failed || interrupted)) return -1;
        if (!have_input && !frame_open) {
            stream_ended = true;
            return 0;
        }
        if (!frame_open) {
            window_check window = check_zstd_window();
            if (window == window_check::refused) return 0;
            if (window == window_check::waiting) return -1;  // errno from the source's read
        }
        ZSTD_inBuffer in = {input + input_pos, input_len - input_pos, 0};
        size_t result = ZSTD_decompressStream(zstd_of(zstd_state), &output, &in);
        input_pos += in.pos;
        if (ZSTD_isError(result))
            return end_decoded(output.pos,
                               std::string("corrupt zstd data: ") + ZSTD_getErrorName(result));
        // 0: a frame is complete and flushed; anything else, more to come.
        frame_open = result != 0;
        if (!have_input && output.pos == 0) return end_damaged("zstd data cut short");
    }
    return ssize_t(output.pos);
}

// What was decoded before a fault still reaches the caller; the next call
// sees the end.
ssize_t decompressing_reader::end_decoded(size_t decoded, const std::string &why) {
    end_damaged(why);
    return ssize_t(decoded);
}

namespace {

ssize_t cookie_read(void *cookie, char *buf, size_t size) {
    return static_cast<decompressing_reader *>(cookie)->read(reinterpret_cast<uint8_t *>(buf), size);
}

int cookie_close(void *cookie) {
    delete static_cast<decompressing_reader *>(cookie);
    return 0;
}

}  // namespace

FILE *decompressing_reader::open_stream(decompressing_reader *reader) {
    cookie_io_functions_t functions = {cookie_read, nullptr, nullptr, cookie_close};
    FILE *stream = fopencookie(reader, "r", functions);
    if (!stream) delete reader;
    return stream;
}
