// Object files: safe creation in an output directory that may hold an
// earlier run's (or someone else's) entries, sparse copies, and the entry.
#include "output/object_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diagnostics.h"
#include "base/termination.h"
#include "output/file_ring.h"

namespace {

const size_t max_io_bytes = size_t(1) << 30;          // per write(): one call stops short of 2 GiB
const uint64_t copy_chunk_bytes = uint64_t(4) << 20;  // between two looks at a termination request
const size_t zero_block_bytes = 65536;                // zeros digested at a time for a hole

const uint8_t zero_block[zero_block_bytes] = {};

}  // namespace

std::vector<byte_span> file_holes(int fd, uint64_t size) {
    std::vector<byte_span> holes;
    off_t at = 0;
    while (uint64_t(at) < size) {
        off_t hole = lseek(fd, at, SEEK_HOLE);
        if (hole < 0 || uint64_t(hole) >= size) break;
        off_t data = lseek(fd, hole, SEEK_DATA);
        uint64_t end = data < 0 ? size : std::min<uint64_t>(uint64_t(data), size);
        holes.push_back(byte_span{uint64_t(hole), end - uint64_t(hole)});
        if (data < 0) break;
        at = data;
    }
    return holes;
}

uint64_t bytes_in_holes(const std::vector<byte_span> &holes, byte_span span) {
    uint64_t total = 0;
    auto first = std::lower_bound(holes.begin(), holes.end(), span.offset,
                                  [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    for (auto h = first; h != holes.end() && h->offset < span.end(); ++h)
        total += std::min(h->end(), span.end()) - std::max(h->offset, span.offset);
    return total;
}

uint64_t bytes_before_hole(const std::vector<byte_span> &holes, byte_span span) {
    for (const byte_span &hole : holes)
        if (hole.end() > span.offset && hole.offset < span.end())
            return hole.offset > span.offset ? hole.offset - span.offset : 0;
    return span.len;
}

const char *object_entry::open_reason() const {
    if (refused != entry_refusal::none) return entry_refusal_text(refused);
    return open_error ? strerror(open_error) : "";
}

object_file::object_file(file_ring &ring_, const std::string &name) : ring(ring_), digest(ring_.object_digests) {
    entry.name = name;
}

object_file::~object_file() {
    if (fd >= 0) close(fd);
}

// A name no entry has yet is made with O_EXCL, and the file is then this
// run's own: no look at it, no truncation (on ext4 a file truncated to
// zero is flushed to disk at its close, a cost per object). An entry that
// is there already is opened with O_NOFOLLOW (a symlink is refused) and
// O_NONBLOCK (a FIFO does not block the run), and emptied only once it is
// known to be one to write: O_TRUNC would already have cut a victim file
// reached by a hard link.
bool object_file::open() {
    const char *path = entry.name.c_str();
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd = ring.retrying_open(path, flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        entry.opened = true;
        return true;
    }
    if (errno == EEXIST) fd = ring.retrying_open(path, flags, 0);
    if (fd < 0) {
        ring.objects_not_written++;
        entry.open_error = errno;
        if (errno == ELOOP || errno == ENXIO) {
            entry.refused = errno == ELOOP ? entry_refusal::symbolic_link : entry_refusal::not_regular_file;
            report_failure("refusing to write %s: %s", path, entry.open_reason());
        } else {
            report_failure("cannot open %s: %s", path, entry.open_reason());
        }
        return false;
    }
    struct stat status;
    entry.refused = fstat(fd, &status) != 0 ? entry_refusal::cannot_be_examined : entry_refusal_of(status);
    if (entry.refused == entry_refusal::none && status.st_size != 0 && ftruncate(fd, 0) != 0) {
        ring.objects_not_written++;
        entry.open_error = errno;
        report_failure("cannot empty %s: %s", path, entry.open_reason());
    } else if (entry.refused != entry_refusal::none) {
        ring.objects_not_written++;
        entry.open_error = EPERM;
        report_failure("refusing to write %s: %s", path, entry.open_reason());
    }
    if (entry.open_error) {
        close(fd);
        fd = -1;
        return false;
    }
    entry.opened = true;
    return true;
}

bool object_file::write(const uint8_t *data, size_t len) {
    if (entry.error) return false;
    entry.wanted += len;
    while (len > 0) {
        ssize_t result = ::write(fd, data, std::min(len, max_io_bytes));
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            entry.error = result < 0 ? errno : EIO;
            write_failed = true;
            return false;
        }
        if (!digests_taken) digest.update(data, size_t(result));
        entry.count += uint64_t(result);
        position += uint64_t(result);
        ends_in_hole = false;
        data += result;
        len -= size_t(result);
    }
    return true;
}

bool object_file::write_at(uint64_t offset, const uint8_t *data, size_t len) {
    if (entry.error) return false;
    positioned = true;
    entry.wanted += len;
    while (len > 0) {
        ssize_t result = ::pwrite(fd, data, std::min(len, max_io_bytes), off_t(offset));
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            entry.error = result < 0 ? errno : EIO;
            write_failed = true;
            return false;
        }
        offset += uint64_t(result);
        data += result;
        len -= size_t(result);
        if (offset > position) position = offset;
    }
    return true;
}

// The pieces came in any order, so the digests are made from the file as a
// reader sees it, once it has its size: read through a descriptor of its
// own, and only while its name still leads to the file written.
bool object_file::digest_written_file() {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    if (uint64_t(status.st_size) != position && ftruncate(fd, off_t(position)) != 0) return false;
    const int fd_read = ring.retrying_open(entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd_read < 0) return false;
    struct stat found {};
    bool same = fstat(fd_read, &found) == 0 && found.st_dev == status.st_dev && found.st_ino == status.st_ino;
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(position, copy_chunk_bytes)));
    uint64_t at = 0;
    while (same && at < position) {
        ssize_t got = pread(fd_read, buffer.data(), size_t(std::min<uint64_t>(position - at, buffer.size())), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        digest.update(buffer.data(), size_t(got));
        at += uint64_t(got);
    }
    close(fd_read);
    if (at != position) {
        errno = same ? EIO : ESTALE;
        return false;
    }
    entry.count = position;
    return true;
}

// A hole stays a hole: the file position moves on, and the digest takes
// the zeros a reader of the file will see.
bool object_file::skip_hole(uint64_t len) {
    if (entry.error) return false;
    entry.wanted += len;
    if (lseek(fd, off_t(position + len), SEEK_SET) < 0) {
        entry.error = errno;
        write_failed = true;
        return false;
    }
    for (uint64_t left = digests_taken ? 0 : len; left > 0;) {
        size_t take = size_t(std::min<uint64_t>(left, zero_block_bytes));
        digest.update(zero_block, take);
        left -= take;
    }
    entry.count += len;
    position += len;
    ends_in_hole = len > 0;
    return true;
}

bool object_file::copy_sparse(const uint8_t *base, byte_span span, const std::vector<byte_span> &holes) {
    auto hole = std::lower_bound(holes.begin(), holes.end(), span.offset,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    uint64_t at = span.offset;
    while (at < span.end()) {
        if (termination_requested()) {
            entry.interrupted = true;
            return false;
        }
        bool in_hole = hole != holes.end() && hole->offset <= at;
        uint64_t stretch_end = in_hole ? std::min(hole->end(), span.end())
                                       : std::min(hole != holes.end() ? hole->offset : span.end(), span.end());
        uint64_t take = std::min(stretch_end - at, copy_chunk_bytes);
        bool ok = in_hole ? skip_hole(take) : write(base + at, size_t(take));
        if (!ok) return false;
        at += take;
        if (in_hole && at >= hole->end()) ++hole;
    }
    return true;
}

// What is on disk is what the record describes: the file is read back
// once closed (so it holds no second descriptor meanwhile), and only when
// its name still leads to the file written.
void object_file::identify_written(const struct stat &written) {
    const int fd_read = ring.retrying_open(entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd_read < 0) return;
    struct stat found {};
    if (fstat(fd_read, &found) == 0 && found.st_dev == written.st_dev && found.st_ino == written.st_ino)
        entry.type = identify_object_file(fd_read);
    close(fd_read);
}

// The written file read back for what the record says of its bytes: its
// type, and what the run's scans find in it.
void object_file::read_back(const struct stat &written) {
    if (identify) identify_written(written);
    if (ring.inspector) {
        const digest_texts digests{entry.md5, entry.sha1, entry.sha256};
        entry.findings = inspect_written_file(ring, entry.name, &written, digests);
    }
}

void object_file::take_digests_of(const object_entry &same) {
    digests_taken = true;
    taken_digests = digest_texts{same.md5, same.sha1, same.sha256};
    taken_bytes = same.count;
}

object_entry object_file::finish(uint64_t file_offset) {
    // A hole at the end is made part of the file by its size; a file whose
    // last byte was written has that size already.
    if (!entry.error && ends_in_hole && ftruncate(fd, off_t(position)) != 0) entry.error = errno;
    if (!entry.error && positioned && !digest_written_file()) entry.error = errno;
    struct stat written {};
    const bool known = (identify || ring.inspector) && !entry.error && fstat(fd, &written) == 0;
    if (close(fd) != 0 && !entry.error) entry.error = errno;
    fd = -1;
    entry.file_offset = file_offset;
    entry.len = entry.count;
    if (entry.error) {
        ring.objects_not_written++;
        report_failure("cannot write %s: %s", entry.name.c_str(), strerror(entry.error));
        // A call that wrote nothing returned -1: shown as the largest size.
        if (write_failed && entry.count == 0) entry.count = UINT64_MAX;
    } else {
        digest_texts texts = digest.finish();
        if (digests_taken) texts = entry.count == taken_bytes && !entry.interrupted ? taken_digests : digest_texts();
        entry.md5 = texts.md5;
        entry.sha1 = texts.sha1;
        entry.sha256 = texts.sha256;
        if (known) read_back(written);
    }
    return entry;
}

mapped_flow::~mapped_flow() {
    if (mapped) munmap(mapped, bytes.len);
    if (fd >= 0) close(fd);
}

bool mapped_flow::open(file_ring &ring, const std::string &path_) {
    path = path_;
    fd = ring.retrying_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) open_error = errno;
    return fd >= 0;
}

void mapped_flow::note_holes(const std::vector<byte_span> &known) {
    if (known.empty()) return;
    std::vector<byte_span> all(holes);
    for (const byte_span &hole : known)
        if (hole.offset < bytes.len) all.push_back(byte_span{hole.offset, std::min(hole.len, bytes.len - hole.offset)});
    std::sort(all.begin(), all.end(), [](const byte_span &a, const byte_span &b) { return a.offset < b.offset; });
    holes.clear();
    for (const byte_span &hole : all) {
        if (!holes.empty() && hole.offset <= holes.back().end()) {
            uint64_t end = std::max(holes.back().end(), hole.end());
            holes.back().len = end - holes.back().offset;
        } else {
            holes.push_back(hole);
        }
    }
}

size_t mapped_flow::read_start(uint8_t *buffer, size_t len) const {
    ssize_t got = pread(fd, buffer, len, 0);
    return got > 0 ? size_t(got) : 0;
}

bool mapped_flow::map() {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
    if (uint64_t(status.st_size) > SIZE_MAX) return false;
    size_t size = size_t(status.st_size);
    void *at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
        report_failure("cannot map %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    mapped = at;
    bytes = byte_view{static_cast<const uint8_t *>(at), size};
    madvise(at, size, MADV_SEQUENTIAL);
    // A file with as many blocks as its size needs has no hole to look for.
    if (uint64_t(status.st_blocks) * 512 < uint64_t(status.st_size)) holes = file_holes(fd, size);
    return true;
}
