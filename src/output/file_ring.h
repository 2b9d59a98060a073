// The flow files' descriptors: the one place that opens and closes them,
// within a budget of descriptors, oldest flow closed first, with the retry
// when the system runs out of descriptors, the set of files created in the
// run, and the writers that carry stored segments to the files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/keyed_hash.h"
#include "output/file_digests.h"
#include "output/object_findings.h"
#include "output/output_directory.h"
#include "output/writer_pool.h"

// Flat open-addressing set of 64-bit values, 16 bytes per member at most:
// remembers every flow file created in the run in bounded memory.
class hash64_set {
public:
    explicit hash64_set(const siphash_key &key_ = flow_table_key()) : key(key_) {}
    bool contains(uint64_t value) const;
    void insert(uint64_t value);
    void erase(uint64_t value);
    size_t size() const { return count + (has_zero ? 1 : 0); }

private:
    size_t first_slot(uint64_t value, size_t mask) const;
    void grow();
    siphash_key key;              // keys the probe: the run's unless one is given
    std::vector<uint64_t> slots;  // 0 marks an empty slot
    size_t count = 0;             // non-zero members
    bool has_zero = false;        // 0 itself is a member
};

class file_ring {
public:
    unsigned max_fds = 0;                      // flow files open at once, at most
    uint8_t object_digests = default_digests;  // what objects' entries give (--hash)
    // The run's scans of each object as it is finished, and of each flow
    // file at its end (--hash-list, --yara); null for none. Set once at
    // start-up; any thread calls it.
    const object_inspector *inspector = nullptr;
    hash64_set created_files;                  // identity of every flow file created in the run
    // Set once at start-up by the stage that makes files from flow files;
    // empty when none does.
    derived_files_remover remove_derived_files;
    // Where every file of the run is created, removed and looked at: the
    // flow files, their objects, the files read back. The run's, opened
    // (and locked) before the first file.
    output_directory &directory;
    writer_pool writers{&remove_derived_files, &directory};

    explicit file_ring(output_directory &directory_) : directory(directory_) {}
    ~file_ring() { close_all(); }

    // Opens the flow's file, closing the oldest open one first when the
    // budget is spent. The first open creates the file (truncating one of
    // an earlier run), records `identity` as created, and later opens keep
    // what it holds. A symbolic link, a FIFO, a directory or any other
    // entry that is not a plain file is refused. False when the open
    // failed, with the reason kept in file.open_error (the flow's record
    // reads it there) and named on standard error once per flow. With
    // writer threads the open is the flow's writer's and this returns true:
    // a failure shows in file.open_error after wait_written.
    bool open(flow_file &file, const std::string &path, uint64_t identity);
    // Starts the writer threads (see writer_pool::start), after max_fds is
    // set; `carving` says that objects are carved from flow files while
    // flow files are open, which holds descriptors of its own;
    // `writers_carve` that the writers would carve too, which they then
    // may when the descriptor limit leaves room for it (writers_carve()).
    void start_writers(unsigned threads, bool carving = false, bool writers_carve = false);
    bool writers_carve() const { return writers_carving; }
    // Takes the file out of the ring and closes it, now or by its writer
    // after its queued writes; wait_written tells when that is done.
    void close(flow_file &file);
    void close_oldest();
    void close_all();
    bool is_open(const flow_file &file) const { return file.in_ring; }
    size_t open_count() const { return open_files.size(); }

    // A descriptor for a file other than a flow file (an HTTP object, a
    // flow file read back), made room for in the same budget, opened in the
    // output directory; the caller closes it. As open(2) and fopen(3): -1
    // or null with errno. A writer thread's job opens within the room left
    // for carving beside the budget (it cannot close the reading thread's
    // files), waiting a while when the system has no descriptor left.
    int retrying_open(const char *path, int flags, mode_t mode);
    FILE *retrying_fopen(const char *path, const char *mode);

    void write(flow_file &file, const uint8_t *data, uint32_t length, uint64_t position, context_md5_t *digest) {
        writers.write(file, data, length, position, digest);
    }
    // Returns once the flow's queued writes have reached its file.
    void wait_written(flow_file &file) { writers.wait(file); }
    // Returns once every queued write of every flow has reached its file.
    void wait_all_written() { writers.wait_all(); }

    uint64_t write_failures() const { return writers.failures(); }
    // Objects (files made from flow files) that were refused, could not be
    // opened or were not written whole: evidence the run did not keep.
    std::atomic<uint64_t> objects_not_written{0};
    uint64_t files_not_opened() const { return open_failures.load() + writers.open_failures(); }
    // Opens refused for lack of descriptors (EMFILE, ENFILE) and retried.
    uint64_t descriptor_shortages() const { return shortages; }

private:
    file_ring(const file_ring &) = delete;
    file_ring &operator=(const file_ring &) = delete;

    struct by_age {
        bool operator()(const flow_file *a, const flow_file *b) const {
            if (a->age != b->age) return int32_t(a->age) < int32_t(b->age);
            return a < b;
        }
    };
    // Runs `attempt` (an open returning a descriptor, or -1 with errno)
    // within the budget, retrying after closing the oldest file when the
    // system has no descriptor left.
    template <class Attempt>
    int open_within_budget(Attempt attempt);
    void queue_open(flow_file &file, uint64_t identity);
    void enter_ring(flow_file &file, uint64_t identity);
    void leave_out_held_descriptors(rlim_t limit_fds, bool carving, bool writers_carve);
    void shrink_after_shortage();
    // Waits for closes left to the writers until the open files, those
    // closes and `opening` files more fit in the budget and its headroom.
    void limit_held_descriptors(size_t opening);

    std::set<flow_file *, by_age> open_files;
    unsigned close_headroom = 0;             // descriptors beyond the budget that pending closes may hold
    bool contracted = false;                 // the budget was lowered after running out of descriptors
    bool writers_carving = false;            // the writer threads have room to carve
    std::atomic<uint64_t> open_failures{0};  // flows whose file could not be opened here
    uint64_t shortages = 0;                  // opens that failed for lack of descriptors
};
