#include "report/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diagnostics.h"
#include "base/termination.h"
#include "base/whole_write.h"
#include "report/xml.h"

entry_refusal json_lines::refusal(const std::string &candidate) {
    return candidate == "-" ? entry_refusal::none : xml::refusal(candidate);
}

json_lines::json_lines(const std::string &path_) : path(path_) {
    if (path == "-") {
        fd = STDOUT_FILENO;
        return;
    }
    fd = xml::open_report_file(path, "the JSON report", &open_failure_text);
    owns_fd = fd >= 0;
}

json_lines::json_lines(const output_directory &directory, const std::string &path_, const char *what) : path(path_) {
    fd = xml::open_report_file(directory, path, what, &open_failure_text);
    owns_fd = fd >= 0;
}

json_lines::~json_lines() {
    write_gathered_lines();
    if (owns_fd && fd >= 0) ::close(fd);
}

// A line cut short by a full disk would be garbage at the end of the file:
// the file is cut back to the last whole line. Standard output cannot be
// cut back, and without its reader the run has no use: it ends.
void json_lines::note_failure(int error) {
    if (write_errno == 0) write_errno = error ? error : EIO;
    if (owns_fd) {
        int cut = ftruncate(fd, off_t(whole_bytes));
        (void)cut;  // the failure is reported either way
    } else {
        request_termination();
    }
}

void json_lines::write_line(const std::string &line) {
    if (fd < 0 || write_errno != 0) return;
    if (part_bytes == 0 && line_batch_bytes > 0) {
        gathered += line;
        gathered += '\n';
        gathered_ends.push_back(gathered.size());
        if (gathered.size() >= line_batch_bytes) write_gathered_lines();
        return;
    }
    std::string text = line;
    text += '\n';
    if (write_whole(fd, text.data(), text.size())) {
        whole_bytes += part_bytes + text.size();
        part_bytes = 0;
    } else {
        note_failure(errno);
    }
}

void json_lines::write_gathered_lines() {
    if (gathered.empty()) return;
    if (fd >= 0 && write_errno == 0) {
        if (write_whole(fd, gathered.data(), gathered.size())) whole_bytes += gathered.size();
        else write_gathered_one_by_one();
    }
    gathered.clear();
    gathered_ends.clear();
}

// Lines that did not all fit are written again one at a time from the
// last whole line, so that a full disk keeps every line that fits, as
// when each was written alone.
void json_lines::write_gathered_one_by_one() {
    const int error = errno;
    if (!owns_fd || ftruncate(fd, off_t(whole_bytes)) != 0 || lseek(fd, off_t(whole_bytes), SEEK_SET) < 0) {
        note_failure(error);
        return;
    }
    size_t from = 0;
    for (size_t end : gathered_ends) {
        if (!write_whole(fd, gathered.data() + from, end - from)) {
            note_failure(errno);
            return;
        }
        whole_bytes += end - from;
        from = end;
    }
}

// The lines gathered go first: a part starts the line after them.
void json_lines::write_part(const std::string &part) {
    write_gathered_lines();
    if (fd < 0 || write_errno != 0) return;
    if (write_whole(fd, part.data(), part.size())) {
        part_bytes += part.size();
    } else {
        note_failure(errno);
    }
}

bool json_lines::close() {
    write_gathered_lines();
    if (owns_fd && fd >= 0 && ::close(fd) != 0 && write_errno == 0) write_errno = errno ? errno : EIO;
    fd = -1;
    if (write_errno == 0) return true;
    report_failure("%s: write failed: %s", path == "-" ? "standard output" : path.c_str(), strerror(write_errno));
    return false;
}
