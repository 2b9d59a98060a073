#include "base/double_buffered_writer.h"

#include <cerrno>
#include <csignal>

#include "base/whole_write.h"

double_buffered_writer::double_buffered_writer(int fd_, size_t chunk_bytes_) : fd(fd_), chunk_bytes(chunk_bytes_) {
    // A quarter more than a chunk: a caller's room seldom makes a buffer
    // go out short of its chunk.
    for (buffer &b : buffers) {
        b.capacity = chunk_bytes + chunk_bytes / 4;
        b.bytes.reset(new char[b.capacity]);
    }
    // Signals go to the caller's thread, as they did before the writer.
    sigset_t termination, previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, &previous);
    thread_made = pthread_create(&thread, nullptr, thread_main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void *double_buffered_writer::thread_main(void *writer) {
    static_cast<double_buffered_writer *>(writer)->write_handed_over();
    return nullptr;
}

void double_buffered_writer::write_out(buffer &b) {
    if (failure == 0 && !write_whole(fd, b.bytes.get(), b.used)) failure = errno ? errno : EIO;
    b.used = 0;
}

void double_buffered_writer::hand_over() {
    if (!thread_made) return write_out(buffers[filling]);
    std::unique_lock<std::mutex> guard(handoff);
    changed.wait(guard, [this] { return !handed_over; });
    filling = 1 - filling;
    handed_over = true;
    changed.notify_all();
}

void double_buffered_writer::write_handed_over() {
    std::unique_lock<std::mutex> guard(handoff);
    for (;;) {
        changed.wait(guard, [this] { return handed_over || finished; });
        if (!handed_over) return;
        buffer &b = buffers[1 - filling];
        guard.unlock();
        write_out(b);
        guard.lock();
        handed_over = false;
        changed.notify_all();
    }
}

bool double_buffered_writer::finish() {
    if (buffers[filling].used) hand_over();
    if (thread_made) {
        {
            std::lock_guard<std::mutex> guard(handoff);
            finished = true;
        }
        changed.notify_all();
        pthread_join(thread, nullptr);
        thread_made = false;
    }
    return failure == 0;
}
