// Writer threads: each stored segment is handed, with its file position
// and its bytes, to the thread that owns its flow, through a bounded queue,
// so that the kernel's write path runs on several files at once while the
// reading thread goes on decoding. Without threads every write is made at
// once by the caller, as a single-threaded run does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/flow_file.h"

class context_md5_t;
class output_directory;

// Work handed to a writer thread beside the writes: it runs there once the
// tasks queued before it on that thread are done. Its owner keeps it alive
// until then and learns that it ran from its ticket.
class writer_job {
public:
    virtual ~writer_job() = default;
    virtual void run() = 0;
};

// A flow's in-order segments gathered on the reading thread, handed to the
// writer whole: one positioned write for many segments. The segments'
// lengths are kept so that a write that fails is made again segment by
// segment, and counts its failures as the segments' own writes would have.
struct coalesced_write {
    // 32 KiB: a flow file of the main job (25 KB) is one write, and the
    // bound still has a buffer for each of 2,000 open files.
    static const uint32_t capacity_bytes = 32 << 10;
    static const uint32_t most_segments = 64;

    std::unique_ptr<uint8_t[]> bytes;  // capacity_bytes
    uint64_t position = 0;          // in the file, of bytes[0]
    context_md5_t *digest = nullptr;  // fed once written, or null
    uint32_t length = 0;
    uint32_t segments = 0;
    size_t listed_at = 0;  // its place among the pool's buffered files
    uint32_t segment_lengths[most_segments];

    // Whether a segment at `at` with this digest goes on where the gathered ones end.
    bool continued_by(uint64_t at, const context_md5_t *with) const {
        return length == 0 || (at == position + length && with == digest);
    }
    bool has_room(uint32_t more) const { return segments < most_segments && length + more <= capacity_bytes; }
};

// A place in one writer's queue: done once that writer has passed it.
struct writer_ticket {
    uint32_t writer = UINT32_MAX;  // none: nothing to wait for
    uint64_t ticket = 0;
    bool operator==(const writer_ticket &other) const { return writer == other.writer && ticket == other.ticket; }
};

class writer_pool {
public:
    // Segments queued per thread, and bytes of payload queued per thread:
    // how far the files may lag behind the capture read.
    static const size_t queue_segments = 2048;
    static const size_t queue_bytes = size_t(2) << 20;
    // The gathering buffers of all flows together, in bytes, at most: past
    // it a segment is handed on by itself, as without gathering.
    static const size_t coalescing_memory_bytes = size_t(64) << 20;

    // `remove_derived_files`, when not null, is called by the writer that
    // empties a flow file an earlier run left with data; it outlives the
    // pool, as does `directory`, where the writers open the flow files
    // (the working directory when null).
    explicit writer_pool(const derived_files_remover *remove_derived_files = nullptr,
                         const output_directory *directory = nullptr);
    ~writer_pool();

    // Starts `threads` writer threads (0 or 1: writes are made by the
    // caller). Fewer may start when the system refuses a thread.
    void start(unsigned threads);
    unsigned threads() const { return unsigned(queues.size()); }
    // Waits for every queued write and ends the threads; later writes are
    // made by the caller.
    void stop();

    // Hands the file's open to its writer (threads only): the writer opens
    // it as open_flow_entry does, and keeps a failure in file.open_error;
    // the segments queued for the file until its close are then lost.
    void open(flow_file &file);
    // Writes `length` bytes at `position` of the file, feeding `digest`
    // (when not null) with them once written, now or by the flow's writer.
    // Contiguous segments of a file are gathered and written at once; every
    // call below that closes, waits for, or queues a job behind the file
    // hands its gathered bytes on first, so each byte still lands at its
    // offset, in the order of the calls.
    void write(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position, context_md5_t *digest);
    // Hands the file's gathered segments on: written at once without
    // threads, queued for its writer with them.
    void flush(flow_file &file);
    // The same for every file that has gathered segments.
    void flush_all();
    // Gathering buffers made so far: their peak, since none is freed
    // before the pool.
    size_t coalescing_buffers() const { return all_buffers.size(); }
    // Closes the file's descriptor: at once without threads, otherwise by
    // its writer once the segments queued before have reached it, so that
    // a ring that closes a file for almost every segment does not wait for
    // the writers each time.
    void close(flow_file &file);
    // Closes handed to writers and not known to be done yet: descriptors
    // still open beyond the ring's count.
    size_t pending_closes() const { return closes.size(); }
    // Waits until at most `most` closes are pending.
    void limit_pending_closes(size_t most);
    // Whether every segment queued for this file, and its close, has
    // reached the kernel, without waiting.
    bool done(const flow_file &file) const;
    // Returns once every segment queued for this file, and its close, has
    // reached the kernel.
    void wait(flow_file &file);
    // Returns once every queued segment of every file has reached its file.
    void wait_all();
    // The place of the file's latest queued task; none when no writer has it.
    writer_ticket latest_task(flow_file &file);
    // Queues job for the writer of file (choosing one when it has none), to
    // run after what is queued there now; its place. Threads only.
    writer_ticket run_job(flow_file &file, writer_job *job);
    // Returns once the writer has passed the ticket; any thread may wait,
    // a writer thread only for places queued before its own job's.
    void wait_for(const writer_ticket &place);
    bool passed(const writer_ticket &place) const;
    // Opens in the output directory as a writer does: a shortage of
    // descriptors is waited out a while (other writers' closes give theirs
    // back) and told to the ring. As open(2).
    int open_waiting_for_descriptors(const char *path, int flags, mode_t mode);
    // Whether the caller is one of the writer threads.
    static bool on_writer_thread();
    // Called now and then by the reading thread while it waits for a
    // writer, when set: a job may be waiting for the reading thread.
    std::function<void()> serve_while_waiting;

    // A failed write or close of the file: counted, named on standard error.
    void note_failure(flow_file &file, int error);
    uint64_t failures() const { return failure_count.load(std::memory_order_relaxed); }
    // Flows whose file a writer could not open.
    uint64_t open_failures() const { return open_failure_count.load(std::memory_order_relaxed); }
    // Whether a writer ran out of descriptors since the last call: the
    // ring's budget is then too large for what else holds descriptors.
    bool take_shortage() { return shortage.exchange(false); }

private:
    struct queue;
    struct task;

    enum class task_kind : uint8_t { write, open, close, job };
    void close_now(flow_file &file);
    void open_now(flow_file &file);
    // Queues a task for the file's writer; its ticket. A `buffer` is
    // written from where it is, not copied into the queue.
    uint64_t submit(flow_file &file, task_kind kind, const uint8_t *data, uint32_t length, uint64_t position,
                    context_md5_t *digest, writer_job *job = nullptr, coalesced_write *buffer = nullptr);
    // Gathers the segment into the file's buffer; false when it is to be
    // written by itself (no buffer left, or larger than one).
    bool coalesce(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position, context_md5_t *digest);
    void write_now(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position, context_md5_t *digest);
    void write_gathered(flow_file &file, const coalesced_write &buffer);
    // A free buffer (one whose write a writer has passed, or a new one
    // within the bound), or null.
    coalesced_write *take_buffer();
    void reclaim_written_buffers();
    void unlist(flow_file &file);

    const derived_files_remover *remove_derived_files;  // not owned; may be null
    const output_directory *directory;                  // not owned; never null
    std::vector<std::unique_ptr<queue>> queues;
    std::deque<writer_ticket> closes;  // the places of the pending closes, oldest first
    // Gathering buffers: all of them (owned), those free, those queued on
    // each writer with the ticket that writes them, and the files that
    // hold one.
    std::vector<std::unique_ptr<coalesced_write>> all_buffers;
    std::vector<coalesced_write *> free_buffers;
    struct queued_buffer {
        uint64_t ticket;
        coalesced_write *buffer;
    };
    std::vector<std::deque<queued_buffer>> queued_buffers;
    std::vector<flow_file *> buffered_files;
    uint32_t next_writer = 0;          // round-robin choice of a new flow's writer
    std::atomic<uint64_t> failure_count{0};
    std::atomic<uint64_t> open_failure_count{0};
    std::atomic<bool> shortage{false};
};

// The default writer count: the cores this process may run on, at most 8.
unsigned default_writer_threads();
