// The ring of open flow files: opening within the descriptor budget,
// refusing entries that are not plain files, closing the oldest first.
#include "file_ring.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brisand.h"
#include "http_objects.h"
#include "keyed_hash.h"
#include "util.h"

namespace {

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// An entry of the output directory that is not a plain file of its own is
// not written through: a FIFO would block the run, a device or a file
// linked from elsewhere would receive capture payload.
const char *refusal_reason(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_nlink > 1) return "a regular file with other hard links";
    return nullptr;
}

// A member's first slot, keyed with the run's random key: the members
// come from flow keys a capture chooses, which must not be able to crowd
// one run of the linear probe.
size_t first_slot(uint64_t value, size_t mask) {
    uint8_t bytes[sizeof value];
    for (size_t i = 0; i < sizeof value; i++) bytes[i] = uint8_t(value >> (8 * i));
    return size_t(siphash24(flow_table_key(), bytes, sizeof bytes)) & mask;
}

}  // namespace

// The budget is lowered once, to the files open when the system first ran
// out: descriptors held by others (inherited ones, the reader's) stay held,
// so a ring any bigger would pay a failed open for every file from then on.
template <class Attempt> int file_ring::open_within_budget(Attempt attempt) {
    for (;;) {
        if (open_files.size() >= max_fds) close_oldest();
        int fd = attempt();
        if (fd >= 0) return fd;
        int error = errno;
        if (debug_level >= 2) debug_real("retrying_open ::open failed with errno=%d", error);
        if (out_of_descriptors(error)) {
            shortages++;
            // Closes still with the writers hold descriptors: let them go first.
            if (writers.pending_closes() > 0) {
                writers.limit_pending_closes(0);
                continue;
            }
        }
        if (!out_of_descriptors(error) || open_files.empty()) {
            if (debug_level >= 2)
                debug_real("retrying_open ::open failed with errno=%d (%s)", error,
                           strerror(error));
            errno = error;
            return -1;
        }
        if (!contracted) {
            contracted = true;
            max_fds = unsigned(open_files.size());
            if (debug_level >= 5)
                debug_real("too many open files -- contracting FD ring to %d", int(max_fds));
        }
        close_oldest();
    }
}

// Opened without truncation, checked, then truncated: the check comes
// before anything in the entry is changed. O_NONBLOCK keeps a FIFO from
// blocking the open; it does nothing to a plain file.
int file_ring::open_flow_descriptor(flow_file &file, const std::string &path) {
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!file.created) flags |= O_CREAT;
    int fd = open_within_budget([&] { return ::open(path.c_str(), flags, 0644); });
    if (fd < 0) return -errno;
    struct stat st;
    const char *refused = fstat(fd, &st) != 0 ? strerror(errno) : refusal_reason(st);
    if (refused) {
        ::close(fd);
        if (file.open_errno == 0) fprintf(stderr, "%s: %s; refused\n", path.c_str(), refused);
        return -flow_file::refused_entry;
    }
    // The one place where a flow file is created anew.
    if (!file.created && st.st_size != 0) remove_stale_http_objects(path);
    if (!file.created && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

int file_ring::open(flow_file &file, const std::string &path, uint64_t identity) {
    if (file.fd >= 0) {
        if (debug_level >= 20) debug_real("huh -- trying to open already open file!");
        return 0;
    }
    if (debug_level >= 5)
        debug_real(file.created ? "%s: re-opening output file" : "%s: opening new output file",
                   path.c_str());
    int fd = open_flow_descriptor(file, path);
    if (fd < 0) {
        if (file.open_errno == 0) {
            open_failures++;
            if (-fd != flow_file::refused_entry) fprintf(stderr, "%s: %s\n", path.c_str(), strerror(-fd));
        }
        file.open_errno = -fd;
        return -1;
    }
    file.fd = fd;
    if (!file.path) file.path = &path;
    open_files.insert(&file);
    if (!file.created) {
        created_files.insert(identity);
        file.created = true;
    }
    return 0;
}

void file_ring::close(flow_file &file) {
    if (file.fd < 0) return;
    if (debug_level >= 5 && file.path) debug_real("%s: closing file", file.path->c_str());
    open_files.erase(&file);
    writers.close(file);
    writers.limit_pending_closes(close_headroom);
}

// Descriptors beyond the budget that closes handed to writers may hold
// for a while: what the limit leaves above the budget and the reserve,
// less a margin for descriptors inherited from the caller.
void file_ring::start_writers(unsigned threads) {
    const rlim_t reserve_and_margin = 5 + 16;
    const rlim_t most_headroom = 4096;
    writers.start(threads);
    struct rlimit limit;
    close_headroom = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > max_fds + reserve_and_margin)
        close_headroom = unsigned(std::min(limit.rlim_cur - max_fds - reserve_and_margin, most_headroom));
}

void file_ring::close_oldest() {
    if (!open_files.empty()) close(**open_files.begin());
}

void file_ring::close_all() {
    while (!open_files.empty()) close(**open_files.begin());
    writers.wait_all();
}

int file_ring::retrying_open(const char *path, int flags, mode_t mode) {
    return open_within_budget([&] {
        int fd = ::open(path, flags, mode);
        if (debug_level >= 2) debug_real("::open(%s,%d,%d)=%d", path, flags, int(mode), fd);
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

void hash64_set::grow() {
    std::vector<uint64_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    count = 0;
    for (uint64_t value : old)
        if (value != 0) insert(value);
}
