// A capture's bytes as they were before compression: a stream whose first
// bytes are a gzip or zstd header is decompressed while it is read, in
// bounded memory; any other stream is passed through unchanged. Detection
// is by content, never by file name, so a pipe works like a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input/frame_receiver.h"
#include "input/input_settings.h"


enum class stream_compression {
    none,  // passed through as it is
    gzip,  // RFC 1952, one or more members
    zstd,  // one or more zstd frames
};

// The compression the first bytes of a stream announce; fewer than four
// bytes are never compressed.
stream_compression detect_compression(const uint8_t *head, size_t len);
const char *compression_name(stream_compression kind);

class decompressing_reader {
public:
    // Takes over fd; `head` holds bytes already read from it (at most
    // head_capacity_bytes), which come first.
    decompressing_reader(int fd, const uint8_t *head, size_t head_len,
                         uint64_t zstd_window_max_bytes = default_zstd_window_max_bytes);
    ~decompressing_reader();

    static constexpr size_t head_capacity_bytes = 8;

    // Up to len bytes of the original stream: the count, 0 at its end, -1
    // on a read error of the source (errno set). A cut or corrupt compressed
    // stream ends early: 0, with damage() saying why. A signal interrupting
    // a wait for the source gives -1 with EINTR, so a termination request
    // is not held up by a quiet pipe; the next call reads on.
    ssize_t read(uint8_t *out, size_t len);

    // Told before a read of a pipe, terminal or socket that has nothing to
    // hand over yet, that is, before the run waits for its source; null
    // for none. Set by whoever reads the stream, for the time it reads.
    void set_wait_listener(input_wait_listener *listener) { wait_listener = listener; }

    stream_compression kind() const { return compression; }
    // Why the stream ended before its compressed end, or empty.
    const std::string &damage() const { return damage_text; }
    // The stream ended early not for damage but because it asks for more
    // than this run allows (a zstd window above the bound): the rest of the
    // input is lost, which the run must not pass over as a cut capture.
    bool refused() const { return refused_by_limit; }
    // Bytes taken from the source so far, compressed ones for a compressed
    // stream: what a progress display measures against the file's size.
    uint64_t source_bytes_read() const { return source_bytes; }
    // The first bytes handed out (up to four): the magic of what the
    // compression held.
    const uint8_t *content_head(size_t *len) const {
        *len = content_head_len;
        return content_head_bytes;
    }

    // A stdio stream over the reader, which the stream then owns: fclose
    // closes the reader and its descriptor. Null (reader deleted) when
    // stdio cannot make one.
    static FILE *open_stream(decompressing_reader *reader);

private:
    decompressing_reader(const decompressing_reader &) = delete;
    decompressing_reader &operator=(const decompressing_reader &) = delete;

    bool fill_input();  // false at the source's end or on a read error
    void before_reading_source();
    ssize_t read_decoded(uint8_t *out, size_t len);
    ssize_t read_plain(uint8_t *out, size_t len);
    ssize_t read_gzip(uint8_t *out, size_t len);
    ssize_t read_zstd(uint8_t *out, size_t len);
    ssize_t end_damaged(const std::string &why);
    enum class window_check { allowed, refused, waiting };
    window_check check_zstd_window();
    ssize_t end_decoded(size_t decoded, const std::string &why);

    int fd;                          // the source; owned
    bool source_may_wait = false;    // not a regular file: a read can wait for a writer
    input_wait_listener *wait_listener = nullptr;  // not owned
    stream_compression compression;
    uint8_t *input = nullptr;        // compressed bytes not yet decoded
    size_t input_pos = 0;            // first undecoded byte in input
    size_t input_len = 0;            // bytes held in input
    bool source_ended = false;       // read gave 0
    bool read_failed = false;        // read gave -1; errno kept below
    bool interrupted = false;        // the last read of the source gave EINTR
    int read_errno = 0;
    bool stream_ended = false;       // nothing more will come out
    bool frame_open = false;         // inside a member or frame that has not ended
    bool refused_by_limit = false;
    uint64_t zstd_window_max;        // bytes; a frame asking more is refused
    uint64_t source_bytes = 0;
    uint64_t sniffed_bytes = 0;      // the head given at the start, not counted in source_bytes
    std::string damage_text;
    uint8_t content_head_bytes[4] = {0, 0, 0, 0};
    size_t content_head_len = 0;
    void *gzip_state = nullptr;      // z_stream
    void *zstd_state = nullptr;      // ZSTD_DStream
};
