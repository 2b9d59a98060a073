// A capture's bytes as they were before compression: a stream whose first
// bytes are a gzip or zstd header is decompressed while it is read, in
// bounded memory; any other stream is passed through unchanged. Detection
// is by content, never by file name, so a pipe works like a file.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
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

// A compressed stream is decoded by a thread of the reader's own, a few
// blocks ahead of the reading thread, so decompression runs beside the
// decoding of the packets; the reader joins it when it is destroyed. The
// thread never sees SIGINT or SIGTERM: a termination request interrupts
// the reading thread's wait for a block.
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
    std::string damage() const;
    // The stream ended early not for damage but because it asks for more
    // than this run allows (a zstd window above the bound): the rest of the
    // input is lost, which the run must not pass over as a cut capture.
    bool refused() const;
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
    bool source_readable_or_stopped();
    void start_decoder_thread();
    static void *decoder_thread_main(void *reader);
    void decode_ahead();
    ssize_t read_decoded_block(uint8_t *out, size_t len);
    bool wait_for_block();
    ssize_t read_decoded(uint8_t *out, size_t len);
    ssize_t read_plain(uint8_t *out, size_t len);
    ssize_t read_gzip(uint8_t *out, size_t len);
    ssize_t read_zstd(uint8_t *out, size_t len);
    ssize_t end_damaged(const std::string &why);
    enum class window_check { allowed, refused, waiting };
    window_check check_zstd_window();
    ssize_t end_decoded(size_t decoded, const std::string &why);

    int fd;                                        // the source; owned
    bool source_may_wait = false;                  // not a regular file: a read can wait for a writer
    input_wait_listener *wait_listener = nullptr;  // not owned
    stream_compression compression;
    uint8_t *input = nullptr;   // compressed bytes not yet decoded
    size_t input_pos = 0;       // first undecoded byte in input
    size_t input_len = 0;       // bytes held in input
    bool source_ended = false;  // read gave 0
    bool read_failed = false;   // read gave -1; errno kept below
    bool interrupted = false;   // the last read of the source gave EINTR
    int read_errno = 0;
    bool stream_ended = false;  // nothing more will come out
    bool frame_open = false;    // inside a member or frame that has not ended
    bool refused_by_limit = false;
    uint64_t zstd_window_max;  // bytes; a frame asking more is refused
    std::atomic<uint64_t> source_bytes{0};
    uint64_t sniffed_bytes = 0;  // the head given at the start, not counted in source_bytes
    std::string damage_text;
    uint8_t content_head_bytes[4] = {0, 0, 0, 0};
    size_t content_head_len = 0;
    void *gzip_state = nullptr;  // gzip_member_inflater
    void *zstd_state = nullptr;  // ZSTD_DStream

    // The decoder thread and the blocks it hands over, in a ring.
    struct decoded_block {
        uint8_t *bytes = nullptr;  // decoded_block_bytes
        size_t len = 0;
        ssize_t result = 0;    // what read_decoded gave: a count, or 0 / -1 at the end
        int error_number = 0;  // with -1
    };
    // 16 MiB: the reading thread stops while the writers' queues are full,
    // and the thread decodes on into this much meanwhile; with 4 MiB a gzip
    // run took 1.6 times the plain one, with 16 MiB as long.
    static constexpr size_t decoded_blocks = 16;
    static constexpr size_t decoded_block_bytes = 1 << 20;
    bool threaded = false;  // the thread runs; joined in the destructor
    pthread_t decoder_thread;
    mutable std::mutex handoff;  // the ring's counts, damage_text, refused_by_limit
    std::condition_variable block_freed;
    decoded_block blocks[decoded_blocks];
    size_t blocks_ready = 0, next_to_read = 0, next_to_fill = 0;
    size_t read_pos = 0;   // in the block next_to_read
    int ready_event = -1;  // eventfd: a block is ready, or the thread waits for its source
    int stop_event = -1;   // eventfd: the thread must stop
    std::atomic<bool> stopping{false};
    std::atomic<bool> decoder_waits_for_source{false};
};
