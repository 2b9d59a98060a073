#include "flow/overlap_evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/diagnostics.h"
#include "base/md5.h"
#include "base/whole_write.h"
#include "output/flow_entry.h"
#include "output/output_directory.h"

namespace {

const char losing_copies_suffix[] = "-OVERLAP";

std::string md5_text(const uint8_t *bytes, uint64_t length) {
    context_md5_t context;
    MD5Init(&context);
    MD5Update(&context, bytes, size_t(length));
    unsigned char digest[md5_t::SIZE];
    MD5Final(digest, &context);
    char hex[md5_t::SIZE * 2 + 1];
    return md5_t::makehex(hex, sizeof hex, digest, sizeof digest);
}

// pread of the whole stretch: false when the file holds less or cannot be
// read, so that the stretch counts as not compared.
bool read_fully(int fd, uint8_t *into, uint64_t length, uint64_t position) {
    while (length > 0) {
        ssize_t got = pread(fd, into, size_t(length), off_t(position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        length -= uint64_t(got);
        position += uint64_t(got);
    }
    return true;
}

// Reads the -OVERLAP file whole into its digests, behind the flow's last
// check; one that cannot be read has none, and its record says so.
class losing_copies_digest : public writer_job {
public:
    losing_copies_digest(writer_pool &writers_, const output_directory &directory_, overlap_facts &facts_,
                         uint8_t kinds_)
        : writers(writers_), directory(directory_), facts(facts_), kinds(kinds_) {}
    void run() override {
        if (!facts.losing_file.created) return;
        int fd = writers.open_waiting_for_descriptors(facts.losing_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return;
        file_digests digests(kinds);
        bool whole = digest_whole_file(fd, digests);
        close(fd);
        if (whole) facts.losing_digests = digests.finish();
    }

private:
    writer_pool &writers;
    const output_directory &directory;
    overlap_facts &facts;
    uint8_t kinds;
};

}  // namespace

void write_history::note_while_filling(const write &made) {
    if (ring.empty()) ring.reserve(depth);  // one allocation per flow, not three
    ring.push_back(made);
    next = uint32_t(ring.size()) & (depth - 1);
}

// The ring is unrolled so that the newest write comes first: after a
// deepening the oldest ones still sit before `next`.
void write_history::deepen() {
    if (depth == overlapping_depth) return;
    std::vector<write> ordered;
    ordered.reserve(overlapping_depth);
    for (size_t i = 0; i < ring.size(); i++) ordered.push_back(ring[(next + i) % ring.size()]);
    ring.swap(ordered);
    depth = overlapping_depth;
    next = uint32_t(ring.size()) & (depth - 1);
}

void write_history::attribute(const stored_stretch &stretch, std::vector<stored_stretch> &pieces) const {
    if (!stretch.comparable || ring.empty()) {
        pieces.push_back(stretch);
        return;
    }
    attribute_from(0, stretch, pieces);
}

// `newest` counts back from the latest write. Each byte takes the newest
// write that covers it; what it leaves on either side goes on to older
// ones. At most depth levels deep.
void write_history::attribute_from(size_t newest, stored_stretch stretch, std::vector<stored_stretch> &pieces) const {
    for (; newest < ring.size(); newest++) {
        const write &w = ring[(next + ring.size() - 1 - newest) % ring.size()];
        if (w.end <= stretch.begin || w.begin >= stretch.end) continue;
        if (w.begin > stretch.begin) {
            stored_stretch before = stretch;
            before.end = w.begin;
            attribute_from(newest + 1, before, pieces);
        }
        stored_stretch covered = stretch;
        covered.begin = std::max(w.begin, stretch.begin);
        covered.end = std::min(w.end, stretch.end);
        covered.earlier_known = true;
        covered.earlier = w.copy;
        pieces.push_back(covered);
        if (w.end >= stretch.end) return;
        stretch.begin = w.end;
    }
    pieces.push_back(stretch);
}

void overlap_check::add(const stored_stretch &stretch, const uint8_t *later_copy) {
    stretches.push_back(stretch);
    later_bytes.insert(later_bytes.end(), later_copy, later_copy + (stretch.end - stretch.begin));
}

// The flow's own descriptor is write-only (opened so that a FIFO left
// under its name fails the open rather than blocks it), so the stored
// bytes are read through one of their own: one open per overlapping
// segment, which a capture without retransmissions never makes.
void overlap_check::run() {
    std::vector<uint8_t> stored(later_bytes.size());
    const uint8_t *later_copy = later_bytes.data();
    uint8_t *stored_copy = stored.data();
    int fd = -1;
    if (file.fd >= 0 && file.path)
        fd = writers.open_waiting_for_descriptors(file.path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    for (const stored_stretch &stretch : stretches) {
        const uint64_t length = stretch.end - stretch.begin;
        if (!stretch.comparable || fd < 0 || !read_fully(fd, stored_copy, length, stretch.begin))
            facts.unchecked_bytes += length;
        else compare(stretch, later_copy, stored_copy);
        later_copy += length;
        stored_copy += length;
    }
    if (fd >= 0) close(fd);
}

void overlap_check::compare(const stored_stretch &stretch, const uint8_t *later_copy, const uint8_t *stored_copy) {
    const uint64_t length = stretch.end - stretch.begin;
    if (memcmp(later_copy, stored_copy, size_t(length)) == 0) {
        facts.identical++;
        facts.identical_bytes += length;
        return;
    }
    facts.conflicts++;
    facts.conflict_bytes += length;
    if (facts.listed.size() < overlap_facts::max_listed_conflicts) {
        overlap_conflict conflict;
        conflict.offset = stretch.begin;
        conflict.length = length;
        conflict.earlier_known = stretch.earlier_known;
        conflict.earlier = stretch.earlier;
        conflict.later = later;
        conflict.earlier_md5 = md5_text(stored_copy, length);
        conflict.later_md5 = md5_text(later_copy, length);
        facts.listed.push_back(conflict);
    }
    if (keep_losing_bytes)
        keep_losing_copy(stretch.begin, facts.kept == overlap_policy::last ? stored_copy : later_copy, length);
}

// Opened for each conflict and closed at once: conflicts are rare, and the
// descriptor then never counts against the ring's budget for long.
void overlap_check::keep_losing_copy(uint64_t offset, const uint8_t *bytes, uint64_t length) {
    if (facts.losing_path.empty()) facts.losing_path = losing_copies_path(*file.path);
    auto attempt = [this](const char *path, int flags) {
        return writers.open_waiting_for_descriptors(path, flags, 0644);
    };
    int fd = -1;
    open_failure failure;
    if (!open_flow_entry(facts.losing_file, facts.losing_path, directory, attempt, nullptr, &fd, &failure)) {
        if (facts.losing_write_failures++ == 0) {
            facts.losing_errno = failure.error_number;
            if (!failure.refused()) report_failure("%s: %s", facts.losing_path.c_str(), strerror(failure.error_number));
        }
        facts.losing_file.open_error = failure;
        return;
    }
    facts.losing_file.created = true;
    int error = 0;
    bool written = pwrite_whole(fd, bytes, size_t(length), offset, &error);
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written) return;
    if (facts.losing_write_failures++ == 0) {
        facts.losing_errno = error;
        report_failure("write to %s failed: %s", facts.losing_path.c_str(), strerror(error));
    }
}

std::string losing_copies_path(const std::string &flow_path) { return flow_path + losing_copies_suffix; }

void digest_losing_copies(writer_pool &writers, const output_directory &directory, flow_file &flow_file_,
                          overlap_facts &facts, uint8_t kinds, std::unique_ptr<writer_job> &job) {
    job.reset(new losing_copies_digest(writers, directory, facts, kinds));
    if (writers.threads() == 0 || flow_file_.writer == flow_file::no_writer) job->run();
    else writers.run_job(flow_file_, job.get());
}

void remove_stale_losing_copies(const output_directory &directory, const std::string &flow_path) {
    directory.remove_entry(losing_copies_path(flow_path));
}
