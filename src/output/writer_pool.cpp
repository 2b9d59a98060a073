// Writer threads with bounded queues. Each queue has one producer (the
// reading thread) and one consumer (its writer), so the hot path is a
// copy into the queue and a few atomic operations; a lock is taken only to
// put a side to sleep or to wake it.
#include "output/writer_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <system_error>

#include "base/diagnostics.h"
#include "base/md5.h"
#include "base/whole_write.h"
#include "output/flow_entry.h"
#include "output/output_directory.h"

namespace {

const unsigned most_default_threads = 8;
const int spins_before_sleep = 200;  // polls of an empty or full queue before sleeping
// Segments queued before a sleeping writer is woken: a wake-up is a system
// call and a context switch, as dear as the write itself. Anyone who waits
// for a writer wakes it first, so nothing stays queued for long.
const uint64_t wake_batch_segments = 32;

// Set in each writer thread: a job there must never serve the reading
// thread's waits, nor take the reading thread's locks.
thread_local bool is_writer_thread = false;

// How long the reading thread sleeps at a time, while it waits for a
// writer, before it looks whether a job waits for it in turn.
const auto serving_interval = std::chrono::microseconds(200);

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

unsigned default_writer_threads() {
    cpu_set_t cpus;
    unsigned available = 0;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) available = unsigned(CPU_COUNT(&cpus));
    if (available == 0) available = std::thread::hardware_concurrency();
    return std::max(1u, std::min(available, most_default_threads));
}

struct writer_pool::task {
    flow_file *file;
    context_md5_t *digest;  // fed after the write, or null
    writer_job *job;        // run in its turn, or null
    coalesced_write *buffer;  // the bytes of a gathered write, or null: they are in the byte ring
    uint64_t position;      // in the file
    uint64_t data_start;    // in the queue's byte ring, counted from the start of the run
    uint32_t length;
    task_kind kind;
};

// One writer thread and its queue. `published` and `completed` count tasks
// from the start of the run; the byte ring is counted the same way, so a
// task's bytes stay put until the writer has released them.
struct writer_pool::queue {
    std::vector<task> tasks = std::vector<task>(queue_segments);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(queue_bytes);
    writer_pool *pool = nullptr;

    // The reading thread's counters and the writer's on cache lines of
    // their own: the writer updates its counters after every segment, and a
    // shared line would stall every submit.
    alignas(64) uint64_t submitted = 0;  // producer only: tasks handed in
    uint64_t byte_tail = 0;              // producer only: end of the bytes handed in
    std::atomic<uint64_t> published{0};
    alignas(64) std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> bytes_released{0};
    std::atomic<bool> writer_sleeping{false};
    alignas(64) std::atomic<int> waiting{0};       // threads asleep on work_done
    const std::function<void()> *serve = nullptr;  // the pool's serve_while_waiting
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::thread thread;

    void run();
    void wake_writer(uint64_t queued_at_least = 0);
    void wait_completed(uint64_t ticket);
    void wait_released(uint64_t byte_end);
    // Sleeps on work_done until done() holds; the reading thread serves
    // the jobs that wait for it meanwhile.
    template <class Done>
    void sleep_until(Done done);
};

void writer_pool::queue::wake_writer(uint64_t queued_at_least) {
    if (!writer_sleeping.load() || published.load() - completed.load() < queued_at_least) return;
    std::lock_guard<std::mutex> guard(lock);
    work_ready.notify_one();
}

// The sleeping flag and the counters are sequentially consistent on both
// sides, so one of the two always sees the other's change: either the
// writer sees the new task before it sleeps, or the reader sees it asleep.
void writer_pool::queue::run() {
    is_writer_thread = true;
    uint64_t next = 0;
    for (;;) {
        int spins = 0;
        while (published.load() == next) {
            if (stopping.load()) return;
            if (++spins < spins_before_sleep) {
                pause_briefly();
                continue;
            }
            std::unique_lock<std::mutex> guard(lock);
            writer_sleeping.store(true);
            while (published.load() == next && !stopping.load()) work_ready.wait(guard);
            writer_sleeping.store(false);
        }
        const task &work = tasks[next % queue_segments];
        flow_file &file = *work.file;
        if (work.kind == task_kind::open) {
            pool->open_now(file);
        } else if (work.kind == task_kind::close) {
            pool->close_now(file);
        } else if (work.kind == task_kind::job) {
            work.job->run();
        } else if (work.buffer) {
            if (file.fd >= 0) pool->write_gathered(file, *work.buffer);
        } else if (file.fd >= 0) {  // otherwise its open failed: the segment is lost with it
            const uint8_t *data = bytes.data() + work.data_start % queue_bytes;
            int error = 0;
            if (!pwrite_whole(file.fd, data, work.length, work.position, &error)) pool->note_failure(file, error);
            else if (work.digest) MD5Update(work.digest, data, work.length);
        }
        next++;
        bytes_released.store(work.data_start + work.length);
        completed.store(next);
        if (waiting.load() > 0) {
            std::lock_guard<std::mutex> guard(lock);
            work_done.notify_all();
        }
    }
}

// Several threads may sleep here at once (the reading thread, and jobs
// that wait for another writer's place), so sleepers are counted, not
// flagged: the writer wakes them all while any sleeps.
template <class Done>
void writer_pool::queue::sleep_until(Done done) {
    const bool serving = !is_writer_thread && serve && *serve;
    std::unique_lock<std::mutex> guard(lock);
    waiting.fetch_add(1);
    while (!done()) {
        if (!serving) {
            work_done.wait(guard);
            continue;
        }
        work_done.wait_for(guard, serving_interval);
        guard.unlock();
        (*serve)();
        guard.lock();
    }
    waiting.fetch_sub(1);
}

void writer_pool::queue::wait_completed(uint64_t ticket) {
    if (completed.load() < ticket) wake_writer();
    for (int spins = 0; completed.load() < ticket; spins++) {
        if (spins < spins_before_sleep) {
            pause_briefly();
            continue;
        }
        sleep_until([&] { return completed.load() >= ticket; });
    }
}

void writer_pool::queue::wait_released(uint64_t byte_end) {
    wake_writer();
    for (int spins = 0; byte_end - bytes_released.load() > queue_bytes; spins++) {
        if (spins < spins_before_sleep) {
            pause_briefly();
            continue;
        }
        sleep_until([&] { return byte_end - bytes_released.load() <= queue_bytes; });
    }
}

writer_pool::writer_pool(const derived_files_remover *remove_derived_files_, const output_directory *directory_)
    : remove_derived_files(remove_derived_files_), directory(directory_ ? directory_ : &working_directory()) {}
writer_pool::~writer_pool() { stop(); }

// The writers are started with SIGINT and SIGTERM blocked, so that the
// reading thread is the one that takes a termination request.
void writer_pool::start(unsigned threads) {
    if (threads < 2) return;
    sigset_t termination, previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, &previous);
    for (unsigned i = 0; i < threads; i++) {
        std::unique_ptr<queue> q(new queue);
        q->pool = this;
        q->serve = &serve_while_waiting;
        queue *raw = q.get();
        try {
            q->thread = std::thread([raw] { raw->run(); });
        } catch (const std::system_error &refused) {
            if (debug_level >= diagnostics::warnings)
                debug_real("cannot start writer thread %u: %s", i + 1, refused.what());
            break;
        }
        queues.push_back(std::move(q));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    queued_buffers.resize(queues.size());
    // One thread alone would only add a hand-off to the caller's own writes.
    if (queues.size() == 1) stop();
}

void writer_pool::stop() {
    wait_all();
    for (std::unique_ptr<queue> &q : queues) {
        q->stopping.store(true);
        {
            std::lock_guard<std::mutex> guard(q->lock);
            q->work_ready.notify_one();
        }
    }
    for (std::unique_ptr<queue> &q : queues) q->thread.join();
    queues.clear();
    for (std::deque<queued_buffer> &queued : queued_buffers)
        for (const queued_buffer &written : queued) free_buffers.push_back(written.buffer);
    queued_buffers.clear();
}

void writer_pool::open(flow_file &file) { submit(file, task_kind::open, nullptr, 0, 0, nullptr); }

void writer_pool::write(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position,
                        context_md5_t *digest) {
    if (length == 0 || coalesce(file, data, length, position, digest)) return;
    if (queues.empty()) {
        write_now(file, data, length, position, digest);
        return;
    }
    submit(file, task_kind::write, data, length, position, digest);
}

void writer_pool::write_now(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position,
                            context_md5_t *digest) {
    int error = 0;
    if (!pwrite_whole(file.fd, data, length, position, &error)) note_failure(file, error);
    else if (digest) MD5Update(digest, data, length);
}

// A segment that does not go on where the gathered ones end, or that does
// not fit, hands them on first, so the writes reach the file in the order
// they were made.
bool writer_pool::coalesce(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position,
                           context_md5_t *digest) {
    coalesced_write *buffer = file.buffered;
    if (buffer && !(buffer->continued_by(position, digest) && buffer->has_room(length))) {
        flush(file);
        buffer = nullptr;
    }
    if (length > coalesced_write::capacity_bytes) return false;
    if (!buffer) {
        buffer = take_buffer();
        if (!buffer) return false;
        buffer->position = position;
        buffer->digest = digest;
        buffer->listed_at = buffered_files.size();
        buffered_files.push_back(&file);
        file.buffered = buffer;
    }
    memcpy(buffer->bytes.get() + buffer->length, data, length);
    buffer->segment_lengths[buffer->segments++] = length;
    buffer->length += length;
    if (buffer->length == coalesced_write::capacity_bytes) flush(file);
    return true;
}

// Buffers come back in each writer's order, so only the oldest of each
// needs looking at.
void writer_pool::reclaim_written_buffers() {
    for (size_t writer = 0; writer < queued_buffers.size(); writer++) {
        std::deque<queued_buffer> &queued = queued_buffers[writer];
        while (!queued.empty() && queues[writer]->completed.load() >= queued.front().ticket) {
            free_buffers.push_back(queued.front().buffer);
            queued.pop_front();
        }
    }
}

// At the bound, a buffer on its way to a writer is waited for, as a full
// queue is: a segment written alone would cost the write gathering saves.
// Only when the open files hold every buffer does a segment go alone.
coalesced_write *writer_pool::take_buffer() {
    reclaim_written_buffers();
    const bool at_bound = (all_buffers.size() + 1) * coalesced_write::capacity_bytes > coalescing_memory_bytes;
    if (free_buffers.empty() && at_bound) {
        for (size_t writer = 0; writer < queued_buffers.size() && free_buffers.empty(); writer++) {
            if (queued_buffers[writer].empty()) continue;
            queues[writer]->wait_completed(queued_buffers[writer].front().ticket);
            reclaim_written_buffers();
        }
    }
    if (free_buffers.empty()) {
        if (at_bound) return nullptr;
        std::unique_ptr<coalesced_write> made(new (std::nothrow) coalesced_write);
        if (made) made->bytes.reset(new (std::nothrow) uint8_t[coalesced_write::capacity_bytes]);
        if (!made || !made->bytes) return nullptr;
        free_buffers.push_back(made.get());
        all_buffers.push_back(std::move(made));
    }
    coalesced_write *buffer = free_buffers.back();
    free_buffers.pop_back();
    buffer->length = 0;
    buffer->segments = 0;
    return buffer;
}

void writer_pool::unlist(flow_file &file) {
    const size_t at = file.buffered->listed_at;
    buffered_files[at] = buffered_files.back();
    buffered_files[at]->buffered->listed_at = at;
    buffered_files.pop_back();
    file.buffered = nullptr;
}

void writer_pool::flush(flow_file &file) {
    coalesced_write *buffer = file.buffered;
    if (!buffer) return;
    unlist(file);
    if (queues.empty() || buffer->length == 0) {
        if (buffer->length) write_gathered(file, *buffer);
        free_buffers.push_back(buffer);
        return;
    }
    uint64_t ticket = submit(file, task_kind::write, nullptr, 0, buffer->position, buffer->digest, nullptr, buffer);
    queued_buffers[file.writer].push_back(queued_buffer{ticket, buffer});
}

void writer_pool::flush_all() {
    while (!buffered_files.empty()) flush(*buffered_files.back());
}

// A write that fails is made again a segment at a time, so that what
// reaches the file, the failures counted and the messages are those of
// the segments written one by one.
void writer_pool::write_gathered(flow_file &file, const coalesced_write &buffer) {
    int error = 0;
    if (pwrite_whole(file.fd, buffer.bytes.get(), buffer.length, buffer.position, &error)) {
        if (buffer.digest) MD5Update(buffer.digest, buffer.bytes.get(), buffer.length);
        return;
    }
    uint32_t offset = 0;
    for (uint32_t i = 0; i < buffer.segments; i++) {
        write_now(file, buffer.bytes.get() + offset, buffer.segment_lengths[i], buffer.position + offset,
                  buffer.digest);
        offset += buffer.segment_lengths[i];
    }
}

uint64_t writer_pool::submit(flow_file &file, task_kind kind, const uint8_t *data, uint32_t length, uint64_t position,
                             context_md5_t *digest, writer_job *job, coalesced_write *buffer) {
    if (file.writer == flow_file::no_writer) {
        file.writer = next_writer;
        next_writer = (next_writer + 1) % uint32_t(queues.size());
    }
    queue &q = *queues[file.writer];
    // A segment is kept whole in the byte ring: one that would run past
    // its end starts again at its beginning.
    uint64_t start = q.byte_tail;
    if (start % queue_bytes + length > queue_bytes) start += queue_bytes - start % queue_bytes;
    uint64_t end = start + length;
    if (q.submitted - q.completed.load() >= queue_segments) q.wait_completed(q.submitted - queue_segments + 1);
    if (end - q.bytes_released.load() > queue_bytes) q.wait_released(end);
    if (length) memcpy(q.bytes.data() + start % queue_bytes, data, length);
    q.tasks[q.submitted % queue_segments] = task{&file, digest, job, buffer, position, start, length, kind};
    q.byte_tail = end;
    file.ticket = ++q.submitted;
    q.published.store(q.submitted);
    q.wake_writer(wake_batch_segments);
    return file.ticket;
}

// Without threads the caller owns the descriptor; with them only a file
// no writer has seen yet is closed here.
void writer_pool::close(flow_file &file) {
    flush(file);
    if (queues.empty() || file.writer == flow_file::no_writer) {
        close_now(file);
        return;
    }
    uint64_t ticket = submit(file, task_kind::close, nullptr, 0, 0, nullptr);
    closes.push_back(writer_ticket{file.writer, ticket});
}

// A close can report a write that the file system refused late (NFS,
// quotas): that is a lost segment like any other failed write.
void writer_pool::close_now(flow_file &file) {
    if (file.fd < 0) return;
    if (::close(file.fd) != 0) note_failure(file, errno);
    file.fd = -1;
}

// A writer that finds no descriptor left waits a little for other writers'
// closes, which give theirs back, and tells the ring to shrink its budget;
// only a shortage that outlasts the waits fails the open.
int writer_pool::open_waiting_for_descriptors(const char *path, int flags, mode_t mode) {
    const int most_shortage_waits = 2000;
    const useconds_t shortage_wait_us = 1000;
    for (int waits = 0;; waits++) {
        int opened = directory->open_file(path, flags, mode);
        if (opened >= 0 || !out_of_descriptors(errno) || waits == most_shortage_waits) return opened;
        shortage.store(true);
        usleep(shortage_wait_us);
    }
}

void writer_pool::open_now(flow_file &file) {
    if (file.fd >= 0) return;
    auto waiting_for_descriptors = [this](const char *path, int flags) {
        return open_waiting_for_descriptors(path, flags, 0644);
    };
    open_failure error;
    if (!open_flow_entry(file, *file.path, *directory, waiting_for_descriptors, remove_derived_files, &file.fd,
                         &error)) {
        note_open_failure(file, *file.path, error, open_failure_count);
        return;
    }
    file.created = true;
}

// Once past the limit, the wait goes on down to half of it, so that the
// reading thread waits for its writers once per batch of closes rather than
// once per new file.
void writer_pool::limit_pending_closes(size_t most) {
    const size_t keep = closes.size() > most ? most / 2 : most;
    while (!closes.empty()) {
        queue &q = *queues[closes.front().writer];
        if (closes.size() <= keep && q.completed.load() < closes.front().ticket) return;
        q.wait_completed(closes.front().ticket);
        closes.pop_front();
    }
}

writer_ticket writer_pool::latest_task(flow_file &file) {
    flush(file);
    if (file.writer == flow_file::no_writer || file.writer >= queues.size()) return writer_ticket();
    return writer_ticket{file.writer, file.ticket};
}

// A job is queued like a write, so that it runs after the file's queued
// writes without waiting for them; the writer is woken at once, since
// someone will wait for what the job makes.
writer_ticket writer_pool::run_job(flow_file &file, writer_job *job) {
    flush(file);
    uint64_t ticket = submit(file, task_kind::job, nullptr, 0, 0, nullptr, job);
    queues[file.writer]->wake_writer();
    return writer_ticket{file.writer, ticket};
}

void writer_pool::wait_for(const writer_ticket &place) {
    if (place.writer < queues.size()) queues[place.writer]->wait_completed(place.ticket);
}

bool writer_pool::passed(const writer_ticket &place) const {
    return place.writer >= queues.size() || queues[place.writer]->completed.load() >= place.ticket;
}

bool writer_pool::on_writer_thread() { return is_writer_thread; }

bool writer_pool::done(const flow_file &file) const {
    if (file.buffered && file.buffered->length) return false;
    if (file.writer == flow_file::no_writer || file.writer >= queues.size()) return true;
    return queues[file.writer]->completed.load() >= file.ticket;
}

void writer_pool::wait(flow_file &file) {
    flush(file);
    if (file.writer == flow_file::no_writer || file.writer >= queues.size()) return;
    queues[file.writer]->wait_completed(file.ticket);
}

void writer_pool::wait_all() {
    flush_all();
    for (std::unique_ptr<queue> &q : queues) q->wait_completed(q->submitted);
    closes.clear();
}

void writer_pool::note_failure(flow_file &file, int error) {
    if (file.failed_writes++ == 0) file.write_errno = error;
    failure_count.fetch_add(1, std::memory_order_relaxed);
    if (debug_level >= diagnostics::warnings)
        debug_real("write to %s failed: %s", file.path ? file.path->c_str() : "(flow file)", strerror(error));
}
