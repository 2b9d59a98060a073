// One direction of one TCP connection: its payload stored into the flow
// file at the offset its sequence number gives, or printed to the console.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/diagnostics.h"
#include "base/md5.h"
#include "base/termination.h"
#include "flow/filename_template.h"
#include "flow/tcpip.h"
#include "output/output_directory.h"
#include "output/writer_pool.h"

static const uint64_t sequence_space = uint64_t(1) << 32;
static const uint32_t unscaled_window_bytes = 65536;  // RFC 793 window, no scaling

// Offsets just below the ISN are bytes from before the first segment seen
// (a retransmission, or a capture begun mid-stream), not data 4 GiB ahead:
// the 64 KiB of an unscaled window, and as far below as the new-connection
// rule counts as "below the stream start" (-m bytes, up to 2 GiB). The
// distance is measured from where the stream stands first: a segment less
// than 2 GiB ahead of it is a forward jump (a large -m allows jumps that
// reach past 2 GiB from the ISN), and one behind it but not below byte 0 is
// a retransmission inside the file. Past the flow's first 2 GiB nothing is
// below byte 0 any more, so the last bytes before a 4 GiB boundary are
// stored like any other.
static bool before_stream_start(uint32_t offset, uint64_t stream_end, uint32_t min_skip) {
    if (offset == 0) return false;
    uint32_t ahead = offset - uint32_t(stream_end);
    if (ahead < sequence_space / 2) return false;
    uint64_t behind = sequence_space - ahead;
    if (behind <= stream_end) return false;
    uint32_t below_isn = 0u - offset;
    uint32_t reach = std::min<uint32_t>(min_skip, uint32_t(sequence_space / 2 - 1));
    return below_isn <= std::max(unscaled_window_bytes, reach);
}

tcpip::tcpip(const flow_context &context_, const flow &flow_, tcp_seq isn_)
    : context(context_), myflow(flow_), isn(isn_) {}

flow_output::~flow_output() { delete md5; }

namespace {

std::string hex_of(context_md5_t context) {
    unsigned char digest[md5_t::SIZE];
    MD5Final(digest, &context);
    char hex[md5_t::SIZE * 2 + 1];
    md5_t::makehex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Reads the flow file whole, as it stands once its writes are done, into
// its digest; a file that cannot be opened or read gets none. A lost write
// or open leaves a file that is not what the flow carried: none either, as
// before. The file's state is the writer's, so it is looked at here.
class digest_read_back : public writer_job {
public:
    digest_read_back(writer_pool &writers_, const flow_file &file_, const std::string &path_, uint8_t kinds_,
                     digest_texts &digests_)
        : writers(writers_), file(file_), path(path_), kinds(kinds_), digests(digests_) {}
    void run() override {
        if (!file.created || file.failed_writes != 0 || file.open_error.failed()) return;
        int fd = writers.open_waiting_for_descriptors(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return;
        file_digests context(kinds);
        bool whole = digest_whole_file(fd, context);
        close(fd);
        if (whole) digests = context.finish();
    }

private:
    writer_pool &writers;
    const flow_file &file;
    const std::string &path;
    uint8_t kinds;
    digest_texts &digests;
};

}  // namespace

bool flow_output::head_image_is_exact() const {
    return file.created && !file.open_error.failed() && file.failed_writes == 0 && !head_image_lost;
}

bool flow_output::digest_is_whole() const {
    return out_of_order_count == 0 && md5 && !md5->failed() && !digest_ended && file.failed_writes == 0 && !file.open_error.failed();
}

digest_texts flow_output::digests_of_file() const {
    digest_texts digests = read_back_digests;
    if (digest_is_whole()) digests.md5 = hex_of(*md5);
    return digests;
}

flow_output &tcpip::out() {
    if (output) return *output;
    output.reset(new flow_output);
    output->file.age = uint32_t(myflow.id);  // the ring closes the earliest made first (the creation clock)
    if (context.settings.md5 && (context.settings.digests & digest_md5)) {
        output->md5 = new (std::nothrow) context_md5_t();
        if (output->md5) MD5Init(output->md5);
    }
    return *output;
}

const std::string &tcpip::path() {
    std::string &flow_pathname = out().flow_pathname;
    const std::string &outdir = context.output_directory;
    if (flow_pathname.empty() && context.settings.output_enabled) {
        std::string name = expand_filename_template(context.settings.filename_template, myflow);
        if (context.fanout_directories > 0) name = fanout_subdirectory(name, context.fanout_directories) + "/" + name;
        flow_pathname = path_in_directory(outdir, name);
    }
    return flow_pathname;
}

// Sequence numbers wrap every 4 GiB, so an offset names a whole class of
// file positions; the flow's is the one nearest to where its stream stands
// (TCP never has more than 1 GiB in flight, RFC 7323), and never below 0.
static uint64_t nearest_file_position(uint64_t stream_end, uint32_t offset) {
    uint32_t ahead = offset - uint32_t(stream_end);
    if (ahead < sequence_space / 2) return stream_end + ahead;
    uint64_t behind = sequence_space - ahead;
    return behind <= stream_end ? stream_end - behind : stream_end + ahead;
}

// The digest to feed with a segment: it stands for the file only while
// every byte went right after the one before; a write anywhere else, also
// at offset 0 of a reopened file, ends it.
static context_md5_t *digest_for(flow_output &out, uint64_t file_position) {
    if (!out.md5 || out.digest_ended || out.out_of_order_count != 0) return nullptr;
    if (file_position == out.stream_end) return out.md5;
    out.digest_ended = true;
    return nullptr;
}

// False when the file could not be opened: the segment is then lost, and
// the flow's record says why.
static bool write_segment(tcpip &tcp, const uint8_t *data, uint32_t length, uint32_t offset, uint64_t file_position) {
    flow_output &out = *tcp.output;
    if (!tcp.context.ring.is_open(out.file)) {
        if (!tcp.open_file()) {
            if (debug_level >= diagnostics::warnings) debug_real("unable to open TCP file %s", tcp.path().c_str());
            return false;
        }
    }
    if (offset != tcp.pos) out.out_of_order_count++;
    if (debug_level >= diagnostics::writes)
        debug_real("%s: writing %ld bytes @%ld", tcp.path().c_str(), long(length), long(file_position));
    tcp.context.ring.write(out.file, data, length, file_position, digest_for(out, file_position));
    if (tcp.context.keep_head_bytes) tcp.note_head_bytes(data, length, file_position);
    return true;
}

// Under `first` only the bytes not stored yet are written, each stretch
// between stored ones on its own; a file written so no longer grows in
// order, so its running digest ends.
static void write_new_stretches(tcpip &tcp, const uint8_t *data, uint32_t length, uint64_t file_position,
                                const std::vector<byte_span> &stored, uint64_t settled_end, const copy_facts &copy) {
    flow_output &out = *tcp.output;
    out.digest_ended = true;
    uint64_t cursor = settled_end;
    auto write_stretch = [&](uint64_t begin, uint64_t end) {
        if (begin >= end) return;
        const uint8_t *bytes = data + (begin - file_position);
        tcp.context.ring.write(out.file, bytes, uint32_t(end - begin), begin, nullptr);
        if (tcp.context.keep_head_bytes) tcp.note_head_bytes(bytes, uint32_t(end - begin), begin);
        out.history.note(begin, uint32_t(end - begin), copy);
    };
    // The settled bytes are not known to be stored: they are written, as
    // the record's unchecked bytes say.
    write_stretch(file_position, settled_end);
    for (const byte_span &span : stored) {
        write_stretch(cursor, span.offset);
        cursor = span.end();
    }
    write_stretch(cursor, file_position + length);
}

// The check reads what the file holds before the segment's write is
// queued behind it: on the flow's writer when there are writers.
static void queue_overlap_check(tcpip &tcp, std::unique_ptr<overlap_check> check) {
    flow_output &out = *tcp.output;
    writer_pool &writers = tcp.context.ring.writers;
    std::deque<std::unique_ptr<overlap_check>> &checks = out.overlap->checks;
    while (!checks.empty() && writers.passed(checks.front()->place)) checks.pop_front();
    if (writers.threads() == 0) {
        writers.flush(out.file);  // the check reads the file: gathered bytes must be in it
        check->run();
        return;
    }
    check->place = writers.run_job(out.file, check.get());
    checks.push_back(std::move(check));
}

// A segment that reaches bytes already stored: each stretch of it over
// stored bytes is compared with them, split by the earlier writes that
// stored it, and the policy says which copy the file keeps. Out of line,
// so that the path of every other segment stays as short as it was.
__attribute__((noinline, cold)) static bool store_overlapping(tcpip &tcp, const uint8_t *data, uint32_t length,
                                                              uint32_t offset, uint64_t file_position,
                                                              const copy_facts &copy) {
    flow_output &out = *tcp.output;
    const flow_settings &settings = tcp.context.settings;
    if (!tcp.context.ring.is_open(out.file) && !tcp.open_file()) {
        if (debug_level >= diagnostics::warnings) debug_real("unable to open TCP file %s", tcp.path().c_str());
        return false;
    }
    std::vector<byte_span> stored;
    const uint64_t settled_end = out.coverage.stored_within(file_position, file_position + length, stored);
    out.history.deepen();
    if (!out.overlap) {
        out.overlap.reset(new overlap_state);
        out.overlap->facts.kept = settings.overlap;
    }
    std::unique_ptr<overlap_check> check(new overlap_check(tcp.context.ring.writers, tcp.context.ring.directory,
                                                           out.file, out.overlap->facts, settings.overlap_bytes));
    check->later = copy;
    std::vector<stored_stretch> pieces;
    if (settled_end > file_position) {
        stored_stretch unknown;
        unknown.begin = file_position;
        unknown.end = settled_end;
        unknown.comparable = false;
        pieces.push_back(unknown);
    }
    for (const byte_span &span : stored) {
        stored_stretch stretch;
        stretch.begin = span.offset;
        stretch.end = span.end();
        out.history.attribute(stretch, pieces);
    }
    for (const stored_stretch &piece : pieces) check->add(piece, data + (piece.begin - file_position));
    queue_overlap_check(tcp, std::move(check));
    if (settings.overlap == overlap_policy::last) {
        if (!write_segment(tcp, data, length, offset, file_position)) return false;
        out.history.note(file_position, length, copy);
        return true;
    }
    if (offset != tcp.pos) out.out_of_order_count++;
    write_new_stretches(tcp, data, length, file_position, stored, settled_end, copy);
    return true;
}

// The common case, a segment wholly past what was stored, costs one
// comparison with the coverage's last extent, and no read.
static bool store_in_file(tcpip &tcp, const uint8_t *data, uint32_t length, uint32_t offset, uint64_t file_position,
                          const copy_facts &copy) {
    flow_output &out = *tcp.output;
    if (out.coverage.overlaps_stored(file_position, file_position + length))
        return store_overlapping(tcp, data, length, offset, file_position, copy);
    if (!write_segment(tcp, data, length, offset, file_position)) return false;
    out.history.note(file_position, length, copy);
    return true;
}

// A SYN restarts the stream at the current position; the SYN itself takes
// one sequence number before the first payload byte.
uint32_t tcpip::segment_offset(uint32_t seq, int syn_set) {
    if (syn_set) isn = seq - uint32_t(pos) + 1;
    return (syn_set ? seq + 1 : seq) - isn;
}

void tcpip::store_packet(const uint8_t *data, uint32_t length, uint32_t seq, int syn_set,
                         const segment_origin &origin) {
    if (syn_set && debug_level >= diagnostics::segments) debug_real("resetting isn due to extra SYN");
    uint32_t offset = segment_offset(seq, syn_set);
    flow_output &out = this->out();
    if (finished) {
        if (debug_level >= diagnostics::summary)
            debug_real("packet received after flow finished on %s", path().c_str());
        context.drops.add(drop_reason::after_byte_limit);
        return;
    }
    if (before_stream_start(offset, out.stream_end, context.settings.min_skip_bytes)) {
        if (debug_level >= diagnostics::summary) debug_real("dropped packet with seq < isn on %s", path().c_str());
        context.drops.add(drop_reason::before_stream_start);
        return;
    }
    uint64_t max_bytes = context.settings.max_bytes_per_flow;
    if (max_bytes) {
        if (offset > max_bytes) {
            context.drops.add(drop_reason::after_byte_limit);
            return;
        }
        if (uint64_t(offset) + length > max_bytes) {
            length = uint32_t(max_bytes - offset);
            finished = true;
        }
    }
    uint64_t file_position = nearest_file_position(out.stream_end, offset);
    if (context.settings.output_enabled &&
        !store_in_file(*this, data, length, offset, file_position, copy_facts{origin, myflow.tlast}))
        return;

    out.coverage.add(file_position, file_position + length);
    if (out.bytes_processed == 0 || offset < out.pos_min) out.pos_min = offset;
    pos = uint32_t(offset + length);
    out.bytes_processed += length;
    if (pos > pos_max) pos_max = pos;
    out.stream_end = file_position + length;
    if (out.stream_end > out.file_extent) out.file_extent = out.stream_end;

    if (finished) {
        if (debug_level >= diagnostics::flow_files) debug_real("%s: stopping capture", path().c_str());
        close_file();
    }
}

// After store_packet, which has taken a SYN's new ISN already. Bytes past
// the byte limit (-b) are not stored by choice: they are no hole.
void tcpip::note_stream_end(uint32_t seq, uint32_t length, int syn_set) {
    flow_output &out = this->out();
    uint32_t offset = (syn_set ? seq + 1 : seq) - isn;
    if (before_stream_start(offset, out.stream_end, context.settings.min_skip_bytes)) return;
    uint64_t end = nearest_file_position(out.stream_end, offset) + length;
    uint64_t max_bytes = context.settings.max_bytes_per_flow;
    if (max_bytes && end > max_bytes) end = max_bytes;
    out.coverage.note_stream_end(end);
}

void tcpip::note_truncated(uint32_t seq, uint32_t captured_length, uint32_t uncaptured_bytes, int syn_set) {
    flow_output &out = this->out();
    uint32_t offset = (syn_set ? seq + 1 : seq) - isn;
    if (before_stream_start(offset, out.stream_end, context.settings.min_skip_bytes)) return;
    out.coverage.note_truncated(uncaptured_bytes);
    const uint64_t cut_at = nearest_file_position(out.stream_end, offset) + captured_length;
    uint64_t cut_bytes = uncaptured_bytes;
    const uint64_t max_bytes = context.settings.max_bytes_per_flow;
    if (max_bytes) cut_bytes = cut_at >= max_bytes ? 0 : std::min<uint64_t>(cut_bytes, max_bytes - cut_at);
    out.coverage.note_cut_at(cut_at, cut_bytes);
    note_stream_end(seq, captured_length + uncaptured_bytes, syn_set);
}

// The console is the run's only output: once it fails (a closed pipe, a
// full disk) nothing more can be shown, so the run ends as on SIGTERM and
// the end of the run gives the reason and status 1.
static void note_console_failure(int &console_write_errno, int error) {
    if (console_write_errno) return;
    console_write_errno = error ? error : EIO;
    request_termination();
}

void tcpip::print_packet(const uint8_t *data, uint32_t length) {
    if (context.console_write_errno) return;
    const console_settings &console = context.settings.console;
    uint64_t &bytes_processed = out().bytes_processed;
    uint64_t max_bytes = context.settings.max_bytes_per_flow;
    if (max_bytes) {
        if (bytes_processed > max_bytes) return;
        if (length > max_bytes - bytes_processed) length = uint32_t(max_bytes - bytes_processed);
        if (length == 0) return;
    }
    if (console.colour) fputs(dir == dir_cs ? "\033[0;34m" : "\033[0;31m", stdout);
    if (!console.header_suppressed) printf("%s: ", path().c_str());
    int error = fwrite(data, 1, length, stdout) == length ? 0 : errno;
    bytes_processed += length;
    if (console.colour) fputs("\033[0m", stdout);
    putchar('\n');
    if (fflush(stdout) != 0 && error == 0) error = errno;
    if (error != 0 || ferror(stdout)) note_console_failure(context.console_write_errno, error);
}

void tcpip::note_printed_position(uint32_t seq, uint32_t length, int syn_set) {
    uint32_t offset = segment_offset(seq, syn_set);
    if (before_stream_start(offset, out().stream_end, context.settings.min_skip_bytes)) return;
    pos = uint32_t(offset + length);
    if (pos > pos_max) pos_max = pos;
}

bool tcpip::open_file() {
    if (!context.ring.open(out().file, path(), file_identity(myflow, myflow.vlan, myflow.connection_count)))
        return false;
    pos = 0;  // a new or reopened file starts the stream at the beginning
    return true;
}

void tcpip::close_file() {
    if (output) context.ring.close(output->file);
}

// Only what the reading thread decides is looked at here: whether every
// write came right after the one before.
void tcpip::read_back_digest() {
    const flow_settings &settings = context.settings;
    if (output && output->overlap && settings.overlap_bytes && !output->overlap->losing_read_back)
        digest_losing_copies(context.ring.writers, context.ring.directory, output->file, output->overlap->facts,
                             settings.digests, output->overlap->losing_read_back);
    if (!output || !settings.md5 || output->read_back || !settings.output_enabled) return;
    flow_output &out = *output;
    uint8_t kinds = settings.digests & (digest_sha1 | digest_sha256);
    if (out.md5 && (out.out_of_order_count != 0 || out.digest_ended)) kinds |= digest_md5;
    if (!kinds) return;
    writer_pool &writers = context.ring.writers;
    out.read_back.reset(new digest_read_back(writers, out.file, out.flow_pathname, kinds, out.read_back_digests));
    if (writers.threads() == 0 || out.file.writer == flow_file::no_writer) out.read_back->run();
    else writers.run_job(out.file, out.read_back.get());
}

// Every write that reaches the file's first bytes is copied here in the
// order it is queued, which is the order the writer applies it; bytes
// never written read as zeros, as the file's holes do.
void tcpip::note_head_bytes(const uint8_t *data, uint32_t length, uint64_t file_position) {
    const size_t head_image_bytes = flow_output::head_image_bytes;
    if (file_position >= head_image_bytes || length == 0) return;
    std::unique_ptr<uint8_t[]> &head_image = out().head_image;
    if (!head_image) {
        head_image.reset(new (std::nothrow) uint8_t[head_image_bytes]());
        output->head_image_lost = !head_image;
        if (!head_image) return;
    }
    size_t count = std::min<size_t>(length, head_image_bytes - size_t(file_position));
    memcpy(head_image.get() + file_position, data, count);
}
