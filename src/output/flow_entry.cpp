// Creating, checking and truncating a flow file's entry.
#include "output/flow_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/http_objects.h"
#include "output/writer_pool.h"

namespace {

// An entry of the output directory that is not a plain file of its own is
// not written through: a FIFO would block the run, a device or a file
// linked from elsewhere would receive capture payload.
const char *refusal_reason(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_nlink > 1) return "a regular file with other hard links";
    return nullptr;
}

}  // namespace

// Opened without truncation, checked, then truncated: the check comes
// before anything in the entry is changed. O_NONBLOCK keeps a FIFO from
// blocking the open; it does nothing to a plain file.
int open_flow_entry(const flow_file &file, const std::string &path, const open_attempt &attempt) {
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!file.created) flags |= O_CREAT;
    int fd = attempt(path.c_str(), flags);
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

void note_open_failure(flow_file &file, const std::string &path, int error,
                       std::atomic<uint64_t> &failures) {
    if (file.open_errno == 0) {
        failures.fetch_add(1, std::memory_order_relaxed);
        if (error != flow_file::refused_entry) fprintf(stderr, "%s: %s\n", path.c_str(), strerror(error));
    }
    file.open_errno = error;
}
