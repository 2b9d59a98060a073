// Creating, checking and truncating a flow file's entry.
#include "output/flow_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diagnostics.h"
#include "output/entry_refusal.h"

// A name no entry has yet is made with O_EXCL: the file is then this
// run's own, empty and plain, and needs neither a look nor a truncation
// (on ext4 a file truncated to zero is flushed to disk at its close).
// Otherwise the entry is opened without truncation, checked, then emptied
// only when it holds an earlier run's bytes: the check comes before
// anything in it is changed. O_NONBLOCK keeps a FIFO from blocking the
// open; it does nothing to a plain file.
bool open_flow_entry(const flow_file &file, const std::string &path, const output_directory &directory,
                     const open_attempt &attempt, const derived_files_remover *remove_derived_files, int *fd,
                     open_failure *error) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!file.created) {
        int made = attempt(path.c_str(), flags | O_CREAT | O_EXCL);
        if (made >= 0) {
            *fd = made;
            return true;
        }
        if (errno != EEXIST) {
            *error = open_failure{open_failure::kind::system_error, errno};
            return false;
        }
    }
    int opened = attempt(path.c_str(), flags);
    if (opened < 0) {
        *error = open_failure{open_failure::kind::system_error, errno};
        return false;
    }
    struct stat st;
    // An entry that is not a plain file of its own is not written through:
    // a FIFO would block the run, a device or a file linked from elsewhere
    // would receive capture payload.
    const entry_refusal refused = fstat(opened, &st) != 0 ? entry_refusal::cannot_be_examined : entry_refusal_of(st);
    if (refused != entry_refusal::none) {
        ::close(opened);
        if (!file.open_error.failed()) report_failure("%s: %s; refused", path.c_str(), entry_refusal_text(refused));
        *error = open_failure{open_failure::kind::refused_entry, 0};
        return false;
    }
    const bool earlier_runs_data = !file.created && st.st_size != 0;
    if (earlier_runs_data && remove_derived_files && *remove_derived_files) (*remove_derived_files)(directory, path);
    if (earlier_runs_data && ftruncate(opened, 0) != 0) {
        *error = open_failure{open_failure::kind::system_error, errno};
        ::close(opened);
        return false;
    }
    *fd = opened;
    return true;
}

void note_open_failure(flow_file &file, const std::string &path, const open_failure &error,
                       std::atomic<uint64_t> &failures) {
    if (!file.open_error.failed()) {
        failures.fetch_add(1, std::memory_order_relaxed);
        if (!error.refused()) report_failure("%s: %s", path.c_str(), strerror(error.error_number));
    }
    file.open_error = error;
}
