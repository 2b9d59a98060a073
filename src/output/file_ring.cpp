// The ring of open flow files: opening within the descriptor budget,
// refusing entries that are not plain files, closing the oldest first.
#include "output/file_ring.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/diagnostics.h"
#include "base/keyed_hash.h"
#include "output/descriptor_budget.h"
#include "output/flow_entry.h"

// A member's first slot, keyed with a random key: the members come from
// flow keys a capture chooses, which must not be able to crowd one run of
// the linear probe.
size_t hash64_set::first_slot(uint64_t value, size_t mask) const {
    uint8_t bytes[sizeof value];
    for (size_t i = 0; i < sizeof value; i++) bytes[i] = uint8_t(value >> (8 * i));
    return size_t(siphash24(key, bytes, sizeof bytes)) & mask;
}

// The budget is lowered once, to the files open when the system first ran
// out: descriptors held by others (inherited ones, the reader's) stay held,
// so a ring any bigger would pay a failed open for every file from then on.
template <class Attempt>
int file_ring::open_within_budget(Attempt attempt) {
    for (;;) {
        if (open_files.size() >= max_fds) close_oldest();
        limit_held_descriptors(1);
        int fd = attempt();
        if (fd >= 0) return fd;
        int error = errno;
        if (debug_level >= diagnostics::summary) debug_real("retrying_open ::open failed with errno=%d", error);
        if (out_of_descriptors(error)) {
            shortages++;
            // Closes still with the writers hold descriptors: let them go first.
            if (writers.pending_closes() > 0) {
                writers.limit_pending_closes(0);
                continue;
            }
        }
        if (!out_of_descriptors(error) || open_files.empty()) {
            if (debug_level >= diagnostics::summary)
                debug_real("retrying_open ::open failed with errno=%d (%s)", error, strerror(error));
            errno = error;
            return -1;
        }
        if (!contracted) {
            contracted = true;
            max_fds = unsigned(open_files.size());
            if (debug_level >= diagnostics::flow_files)
                debug_real("too many open files -- contracting FD ring to %d", int(max_fds));
        }
        close_oldest();
    }
}

bool file_ring::open(flow_file &file, const std::string &path, uint64_t identity) {
    if (file.in_ring) {
        if (debug_level >= diagnostics::internals) debug_real("huh -- trying to open already open file!");
        return true;
    }
    if (debug_level >= diagnostics::flow_files)
        debug_real(file.requested ? "%s: re-opening output file" : "%s: opening new output file", path.c_str());
    if (!file.path) file.path = &path;
    if (writers.threads() > 0) {
        queue_open(file, identity);
        return true;
    }
    auto within_budget = [this](const char *name, int flags) {
        return open_within_budget([&] { return directory.open_file(name, flags, 0644); });
    };
    open_failure error;
    if (!open_flow_entry(file, path, directory, within_budget, &remove_derived_files, &file.fd, &error)) {
        note_open_failure(file, path, error, open_failures);
        return false;
    }
    file.created = true;
    enter_ring(file, identity);
    return true;
}

// The file counts as open, and its name as taken from its first open on.
void file_ring::enter_ring(flow_file &file, uint64_t identity) {
    file.in_ring = true;
    open_files.insert(&file);
    if (!file.requested) {
        created_files.insert(identity);
        file.requested = true;
    }
}

// The open itself is the writer's, so the budget is kept on the files the
// ring counts as open, whether or not their writer has reached the open;
// the name is taken as soon as the open is queued.
void file_ring::queue_open(flow_file &file, uint64_t identity) {
    if (writers.take_shortage()) shrink_after_shortage();
    while (!open_files.empty() && open_files.size() >= max_fds) close_oldest();
    limit_held_descriptors(1);
    enter_ring(file, identity);
    writers.open(file);
}

// A writer ran out of descriptors: whatever else holds them (descriptors
// inherited from the caller, objects being carved) leaves less room than
// the budget assumed. The budget is lowered once, below the files open
// now, and closes are no longer left pending.
void file_ring::shrink_after_shortage() {
    shortages++;
    writers.limit_pending_closes(0);
    close_headroom = 0;
    if (contracted) return;
    contracted = true;
    max_fds = std::max<unsigned>(1, unsigned(open_files.size()) - 1);
    if (debug_level >= diagnostics::flow_files)
        debug_real("too many open files -- contracting FD ring to %d", int(max_fds));
}

void file_ring::close(flow_file &file) {
    if (!file.in_ring) return;
    if (debug_level >= diagnostics::flow_files && file.path) debug_real("%s: closing file", file.path->c_str());
    open_files.erase(&file);
    file.in_ring = false;
    writers.close(file);
    limit_held_descriptors(0);
}

// Closes left to the writers hold their descriptors a while longer; the
// budget counts them with the open files, so a ring far from full lets
// many closes wait and a full one makes each close wait for its writer.
void file_ring::limit_held_descriptors(size_t opening) {
    size_t room = size_t(max_fds) + close_headroom;
    size_t held = open_files.size() + opening;
    writers.limit_pending_closes(room > held ? room - held : 0);
}

void file_ring::start_writers(unsigned threads, bool carving, bool writers_carve) {
    writers.start(threads);
    struct rlimit limit;
    close_headroom = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (writers.threads() > 0) {
        leave_out_held_descriptors(limit.rlim_cur, carving, writers_carve);
        max_fds = ring_leaving_close_room(max_fds, limit.rlim_cur);
    }
    close_headroom = close_headroom_fds(max_fds, limit.rlim_cur);
}

// Writers cannot close another writer's file when the system runs out of
// descriptors, so the budget leaves out, up front, what is held already.
void file_ring::leave_out_held_descriptors(rlim_t limit_fds, bool carving, bool writers_carve) {
    rlim_t held_fds = 0;
    if (!count_open_fds(&held_fds)) return;
    // -f bounds every descriptor of the run, the writers' objects too.
    const rlim_t in_all = std::min(limit_fds, rlim_t(max_fds) + reserved_fds);
    writers_carving = carving && writers_carve && writers_may_carve(in_all, held_fds, writers.threads());
    const unsigned carvers = writers_carving ? writers.threads() + 1 : carving ? 1 : 0;
    unsigned room = ring_beside_held_fds(max_fds, writers_carving ? in_all : limit_fds, held_fds, carvers);
    if (room < max_fds) {
        max_fds = room;
        if (debug_level >= diagnostics::flow_files)
            debug_real("descriptors held at the start -- FD ring of %d", int(max_fds));
    }
}

void file_ring::close_oldest() {
    if (!open_files.empty()) close(**open_files.begin());
}

void file_ring::close_all() {
    while (!open_files.empty()) close(**open_files.begin());
    writers.wait_all();
}

int file_ring::retrying_open(const char *path, int flags, mode_t mode) {
    if (writer_pool::on_writer_thread()) return writers.open_waiting_for_descriptors(path, flags, mode);
    return open_within_budget([&] {
        int fd = directory.open_file(path, flags, mode);
        if (debug_level >= diagnostics::summary) debug_real("::open(%s,%d,%d)=%d", path, flags, int(mode), fd);
        return fd;
    });
}

FILE *file_ring::retrying_fopen(const char *path, const char *mode) {
    int flags = O_RDONLY;
    if (mode[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
    if (strchr(mode, '+')) flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    int fd = retrying_open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, mode);
    if (!stream) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

bool hash64_set::contains(uint64_t value) const {
    if (value == 0) return has_zero;
    if (slots.empty()) return false;
    size_t mask = slots.size() - 1;
    for (size_t i = first_slot(value, mask);; i = (i + 1) & mask) {
        if (slots[i] == value) return true;
        if (slots[i] == 0) return false;
    }
}

void hash64_set::insert(uint64_t value) {
    if (value == 0) {
        has_zero = true;
        return;
    }
    if ((count + 1) * 2 > slots.size()) grow();
    size_t mask = slots.size() - 1;
    size_t i = first_slot(value, mask);
    while (slots[i] != 0 && slots[i] != value) i = (i + 1) & mask;
    if (slots[i] == value) return;
    slots[i] = value;
    count++;
}

// Linear probing: the members after the erased one up to the next empty
// slot move back where their probe still finds them.
void hash64_set::erase(uint64_t value) {
    if (value == 0) {
        has_zero = false;
        return;
    }
    if (slots.empty()) return;
    const size_t mask = slots.size() - 1;
    size_t hole = first_slot(value, mask);
    while (slots[hole] != value) {
        if (slots[hole] == 0) return;
        hole = (hole + 1) & mask;
    }
    for (size_t next = (hole + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
        const size_t home = first_slot(slots[next], mask);
        // The member stays when its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        slots[hole] = slots[next];
        hole = next;
    }
    slots[hole] = 0;
    count--;
}

void hash64_set::grow() {
    std::vector<uint64_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    count = 0;
    for (uint64_t value : old)
        if (value != 0) insert(value);
}
