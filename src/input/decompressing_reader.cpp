// Streaming decompression of captures kept compressed: a fixed input
// buffer and the decoders' own windows are all the memory it takes,
// whatever the size of the capture.
#define _GNU_SOURCE 1  // fopencookie
#include "input/decompressing_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY 1  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "input/gzip_member_inflater.h"

namespace {

constexpr size_t input_buffer_bytes = 256 * 1024;

gzip_member_inflater *gzip_of(void *state) { return static_cast<gzip_member_inflater *>(state); }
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
    : fd(fd_), compression(detect_compression(head, head_len)), zstd_window_max(zstd_window_max_bytes) {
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
        gzip_member_inflater *inflater = new (std::nothrow) gzip_member_inflater;
        if (inflater && inflater->start()) {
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
            ZSTD_isError(ZSTD_DCtx_setParameter(zstd_of(zstd_state), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)))
            end_damaged("cannot start the zstd decoder");
    }
    if (compression != stream_compression::none && !stream_ended) start_decoder_thread();
}

// Without the thread's resources the stream is decoded on the reading
// thread, as it would be anyway for a plain one: slower, never wrong.
void decompressing_reader::start_decoder_thread() {
    ready_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ready = ready_event >= 0 && stop_event >= 0;
    for (decoded_block &block : blocks) {
        block.bytes = ready ? static_cast<uint8_t *>(malloc(decoded_block_bytes)) : nullptr;
        ready = ready && block.bytes;
    }
    if (ready) {
        // Signals go to the reading thread, whose wait they interrupt.
        sigset_t termination, previous;
        sigemptyset(&termination);
        sigaddset(&termination, SIGINT);
        sigaddset(&termination, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &termination, &previous);
        // Set before the thread starts, which reads it, and written again
        // only when no thread was made: the thread's reads never race a write.
        threaded = true;
        if (pthread_create(&decoder_thread, nullptr, decoder_thread_main, this) != 0) threaded = false;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

void *decompressing_reader::decoder_thread_main(void *reader) {
    static_cast<decompressing_reader *>(reader)->decode_ahead();
    return nullptr;
}

// Fills free blocks until the stream ends (the last block holds its end:
// 0, or -1 with the source's errno) or the reader stops the thread.
void decompressing_reader::decode_ahead() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(handoff);
            block_freed.wait(guard, [this] { return stopping || blocks_ready < decoded_blocks; });
            if (stopping) return;
        }
        decoded_block &block = blocks[next_to_fill];
        ssize_t got = read_decoded(block.bytes, decoded_block_bytes);
        if (stopping) return;
        block.result = got;
        block.len = got > 0 ? size_t(got) : 0;
        block.error_number = got < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> guard(handoff);
            next_to_fill = (next_to_fill + 1) % decoded_blocks;
            blocks_ready++;
        }
        uint64_t one = 1;
        ssize_t written = write(ready_event, &one, sizeof(one));
        (void)written;  // a full counter already says "ready"
        if (got <= 0) return;
    }
}

// The next decoded bytes, on the reading thread. The block that holds the
// end stays, so every later read sees the end again.
ssize_t decompressing_reader::read_decoded_block(uint8_t *out, size_t len) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(handoff);
            if (blocks_ready > 0) {
                decoded_block &block = blocks[next_to_read];
                if (block.result <= 0) {
                    errno = block.error_number;
                    return block.result;
                }
                size_t count = block.len - read_pos < len ? block.len - read_pos : len;
                memcpy(out, block.bytes + read_pos, count);
                read_pos += count;
                if (read_pos == block.len) {
                    read_pos = 0;
                    next_to_read = (next_to_read + 1) % decoded_blocks;
                    blocks_ready--;
                    block_freed.notify_one();
                }
                return ssize_t(count);
            }
        }
        // The run brings what it holds to disk before it waits for a pipe
        // that has nothing: the thread said it waits for its source.
        if (decoder_waits_for_source && wait_listener) wait_listener->input_waits();
        if (!wait_for_block()) return -1;
    }
}

// False, with errno EINTR, when a signal ends the wait: a termination
// request is not held up by a quiet source.
bool decompressing_reader::wait_for_block() {
    struct pollfd ready = {ready_event, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) return false;
    }
    uint64_t count;
    ssize_t got = ::read(ready_event, &count, sizeof(count));
    (void)got;  // nothing to take: another look at the ring finds why we woke
    return true;
}

decompressing_reader::~decompressing_reader() {
    if (threaded) {
        stopping = true;
        {
            std::lock_guard<std::mutex> guard(handoff);
            block_freed.notify_one();
        }
        uint64_t one = 1;
        ssize_t written = write(stop_event, &one, sizeof(one));
        (void)written;
        pthread_join(decoder_thread, nullptr);
    }
    for (decoded_block &block : blocks) free(block.bytes);
    if (ready_event >= 0) close(ready_event);
    if (stop_event >= 0) close(stop_event);
    delete gzip_of(gzip_state);
    if (zstd_state) ZSTD_freeDStream(zstd_of(zstd_state));
    free(input);
    if (fd >= 0) close(fd);
}

ssize_t decompressing_reader::end_damaged(const std::string &why) {
    std::lock_guard<std::mutex> guard(handoff);
    if (damage_text.empty()) damage_text = why;
    stream_ended = true;
    return 0;
}

std::string decompressing_reader::damage() const {
    std::lock_guard<std::mutex> guard(handoff);
    return damage_text;
}

bool decompressing_reader::refused() const {
    std::lock_guard<std::mutex> guard(handoff);
    return refused_by_limit;
}

bool decompressing_reader::fill_input() {
    if (source_ended || read_failed) return false;
    if (input_pos > 0) {
        memmove(input, input + input_pos, input_len - input_pos);
        input_len -= input_pos;
        input_pos = 0;
    }
    for (;;) {
        if (!source_readable_or_stopped()) {
            interrupted = true;
            errno = EINTR;
            return false;
        }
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
    ssize_t count = threaded ? read_decoded_block(out, len) : read_decoded(out, len);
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

// On the decoder thread, before a read of a source that can wait: the
// reading thread is told (it tells the run), and the wait ends early when
// the reader stops the thread. False then.
bool decompressing_reader::source_readable_or_stopped() {
    if (!threaded) {
        before_reading_source();
        return true;
    }
    if (!source_may_wait) return !stopping;
    struct pollfd ready[2] = {{fd, POLLIN, 0}, {stop_event, POLLIN, 0}};
    if (poll(ready, 2, 0) == 0) {
        decoder_waits_for_source = true;
        uint64_t one = 1;
        ssize_t written = write(ready_event, &one, sizeof(one));
        (void)written;
        while (poll(ready, 2, -1) < 0 && errno == EINTR) {
        }
        decoder_waits_for_source = false;
    }
    return !stopping;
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
    gzip_member_inflater *inflater = gzip_of(gzip_state);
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
            inflater->start();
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
    std::lock_guard<std::mutex> guard(handoff);
    damage_text = "the zstd frame at compressed byte " + std::to_string(frame_offset) + " asks for a window of " +
                  std::to_string(header.windowSize) + " bytes (" +
                  std::to_string((header.windowSize + mebibyte - 1) / mebibyte) + " MiB), above --zstd-window-max " +
                  std::to_string(zstd_window_max / mebibyte) + " MiB";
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
            return end_decoded(output.pos, std::string("corrupt zstd data: ") + ZSTD_getErrorName(result));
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
