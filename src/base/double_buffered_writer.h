// A file written out a chunk at a time from two buffers: while its caller
// fills one, a thread of the writer's own writes the other, so the
// kernel's copy of the bytes into its cache is not the caller's time; where
// no thread can be made, each buffer goes out in turn. A caller writes in
// place, into room made for the most it may take, so text of tens of MB is
// neither held whole nor copied twice.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

class double_buffered_writer {
public:
    static constexpr size_t default_chunk_bytes = 1 << 20;
    // Writes to fd, which stays the caller's to close, chunk_bytes or a
    // little more at a time. SIGINT and SIGTERM stay the caller's thread's.
    explicit double_buffered_writer(int fd_, size_t chunk_bytes_ = default_chunk_bytes);
    ~double_buffered_writer() { finish(); }
    // Room for bytes more; what the buffer holds goes out first when they
    // would not fit.
    char *room(size_t bytes) {
        buffer *b = &buffers[filling];
        if (b->used + bytes > b->capacity) {
            hand_over();
            b = &buffers[filling];
            if (bytes > b->capacity) b->bytes.reset(new char[bytes]), b->capacity = bytes;
        }
        return b->bytes.get() + b->used;
    }
    // Where what was written into room ends.
    void wrote_to(char *end) {
        buffer &b = buffers[filling];
        b.used = size_t(end - b.bytes.get());
        if (b.used >= chunk_bytes) hand_over();
    }
    void append(std::string_view text) { wrote_to(std::copy(text.begin(), text.end(), room(text.size()))); }
    // Writes what is left and waits for every write; false once one failed,
    // failure then holds its errno. Later writes are dropped once one failed.
    bool finish();
    int failure = 0;
    // Whether a thread of its own writes (it may not have been made).
    bool threaded() const { return thread_made; }

private:
    struct buffer {
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0, used = 0;
    };
    // The buffer being filled goes to be written, and the other one, once
    // written, is filled next.
    void hand_over();
    void write_out(buffer &b);
    void write_handed_over();  // the thread's
    static void *thread_main(void *writer);
    int fd;
    size_t chunk_bytes;
    buffer buffers[2];
    size_t filling = 0;  // the caller's buffer; the other is the thread's while handed_over
    std::mutex handoff;
    std::condition_variable changed;
    bool handed_over = false, finished = false;
    bool thread_made = false;
    pthread_t thread{};
};
