#include "quic/quic_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "output/file_digests.h"
#include "output/output_directory.h"

namespace {

// Adds [start, end) to sorted, disjoint ranges; false when it would make
// one range more than max_ranges allow (the range is then not kept).
bool merge_range(std::vector<quic_byte_range> &ranges, uint64_t start, uint64_t end, size_t max_ranges) {
    auto first = std::lower_bound(ranges.begin(), ranges.end(), start,
                                  [](const quic_byte_range &r, uint64_t at) { return r.end < at; });
    auto last = first;
    while (last != ranges.end() && last->start <= end) {
        start = std::min(start, last->start);
        end = std::max(end, last->end);
        ++last;
    }
    if (first == last) {
        if (ranges.size() >= max_ranges) return false;
        ranges.insert(first, quic_byte_range{start, end});
        return true;
    }
    first->start = start;
    first->end = end;
    ranges.erase(first + 1, last);
    return true;
}

std::vector<quic_byte_range> holes_of(const std::vector<quic_byte_range> &filled, uint64_t end) {
    std::vector<quic_byte_range> holes;
    uint64_t at = 0;
    for (const quic_byte_range &range : filled) {
        if (range.start >= end) break;
        if (range.start > at) holes.push_back({at, range.start});
        at = std::max(at, range.end);
    }
    if (at < end) holes.push_back({at, end});
    return holes;
}

}  // namespace

quic_stream_files::stream_state *quic_stream_files::find(uint64_t id, bool client_sent) {
    auto key = std::make_pair(id, !client_sent);
    auto found = streams.find(key);
    if (found != streams.end()) return &found->second;
    if (streams.size() >= quic_max_streams_per_connection) {
        streams_past_bound++;
        return nullptr;
    }
    stream_state &s = streams[key];
    s.record.id = id;
    s.record.client_sent = client_sent;
    if (directory) s.record.path = (client_sent ? client_stem : server_stem) + "-" + std::to_string(id);
    return &s;
}

void quic_stream_files::write_at(stream_state &s, uint64_t offset, byte_view bytes) {
    if (!directory || bytes.len == 0 || s.record.write_errno) return;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    // An earlier run's file of the same name is emptied at the first write.
    if (!s.opened_once) flags |= O_TRUNC;
    int fd = directory->open_file(s.record.path.c_str(), flags, 0644);
    if (fd < 0) {
        s.record.write_errno = errno;
        return;
    }
    s.opened_once = true;
    size_t done = 0;
    while (done < bytes.len) {
        ssize_t n = pwrite(fd, bytes.data + done, bytes.len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s.record.write_errno = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (close(fd) != 0 && !s.record.write_errno) s.record.write_errno = errno;
}

void quic_stream_files::flush(stream_state &s) {
    if (s.pending.empty()) return;
    write_at(s, s.pending_start, byte_view{s.pending.data(), s.pending.size()});
    s.pending.clear();
    s.pending.shrink_to_fit();
}

void quic_stream_files::note_filled(stream_state &s, uint64_t start, uint64_t end) {
    if (!merge_range(s.filled, start, end, quic_max_stream_ranges)) s.record.holes_complete = false;
    s.record.size = std::max(s.record.size, end);
}

void quic_stream_files::data(uint64_t id, bool client_sent, uint64_t offset, byte_view bytes, bool fin) {
    stream_state *s = find(id, client_sent);
    if (!s) return;
    quic_stream_record &r = s->record;
    if (fin && !r.fin && !r.reset) {
        r.fin = true;
        r.final_size = offset + bytes.len;
    }
    // Past a known final size is no stream data (RFC 9000 section 4.5).
    if ((r.fin || r.reset) && offset + bytes.len > r.final_size) {
        const uint64_t keep = offset >= r.final_size ? 0 : r.final_size - offset;
        r.dropped_bytes += bytes.len - keep;
        bytes = bytes.first(size_t(keep));
    }
    if (bytes.len == 0) return;
    note_filled(*s, offset, offset + bytes.len);
    if (!s->pending.empty() && offset == s->pending_start + s->pending.size()) {
        s->pending.insert(s->pending.end(), bytes.data, bytes.data + bytes.len);
    } else {
        flush(*s);
        if (bytes.len >= quic_stream_pending_max_bytes) {
            write_at(*s, offset, bytes);
            return;
        }
        s->pending_start = offset;
        s->pending.assign(bytes.data, bytes.data + bytes.len);
    }
    if (s->pending.size() >= quic_stream_pending_max_bytes) flush(*s);
}

void quic_stream_files::reset(uint64_t id, bool client_sent, uint64_t error_code, uint64_t final_size) {
    stream_state *s = find(id, client_sent);
    if (!s || s->record.reset) return;
    s->record.reset = true;
    s->record.reset_error = error_code;
    if (!s->record.fin) s->record.final_size = final_size;
}

// The file as it stands, read back: its runs were written out of order
// and with holes, so no running digest could follow them.
void quic_stream_files::digest(quic_stream_record &r) const {
    int fd = directory->open_file(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return;
    file_digests digests(digest_kinds);
    std::vector<uint8_t> buffer(quic_stream_pending_max_bytes);
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) digests.update(buffer.data(), size_t(n));
    close(fd);
    if (n < 0) return;
    digest_texts texts = digests.finish();
    r.md5 = texts.md5;
    r.sha1 = texts.sha1;
    r.sha256 = texts.sha256;
}

std::vector<quic_stream_record> quic_stream_files::finish() {
    std::vector<quic_stream_record> records;
    if (finished) return records;
    finished = true;
    records.reserve(streams.size());
    for (auto &entry : streams) {
        stream_state &s = entry.second;
        flush(s);
        quic_stream_record &r = s.record;
        const uint64_t end = r.fin || r.reset ? std::max(r.final_size, r.size) : r.size;
        r.holes = holes_of(s.filled, end);
        r.bytes = 0;
        for (const quic_byte_range &range : s.filled) r.bytes += range.end - range.start;
        // A stream that only was reset, with no byte, has no file.
        if (!s.opened_once) r.path.clear();
        else if (digest_kinds && !r.write_errno) digest(r);
        records.push_back(std::move(r));
    }
    streams.clear();
    return records;
}
