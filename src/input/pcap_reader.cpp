// Adapter between libpcap and the input loop. Files are opened at
// nanosecond precision, so the reader rounds nothing (the report keeps its
// microseconds); their bytes go to libpcap through the decompressing
// reader when they are compressed or come from a pipe, whose first bytes
// cannot be looked at twice.
#include "input/pcap_reader.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "input/capture_stream.h"
#include "input/decompressing_reader.h"

namespace {

constexpr int64_t nanoseconds_per_second = 1000000000;
constexpr int64_t microseconds_per_second = 1000000;

bool host_is_little_endian() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

// What the magic of a savefile says, for the level-100 description.
const char *format_of(const uint8_t *head, size_t len) {
    if (len < 4) return "unknown format";
    byte_view bytes{head, len};
    uint32_t be = bytes.be32(0), le = bytes.le32(0);
    if (be == 0x0A0D0D0A) return "pcapng, times at each interface's resolution";
    if (be == 0xA1B2C3D4 || le == 0xA1B2C3D4) return "pcap, microsecond times";
    if (be == 0xA1B23C4D || le == 0xA1B23C4D) return "pcap, nanosecond times";
    return "unknown format";
}

// The bytes of one capture as libpcap will read them: a capture file
// through the capture stream, which walks its records; a stream a caller
// opened (a test's memory) as it is.
struct capture_source {
    std::unique_ptr<capture_stream> stream;
    FILE *fp = nullptr;  // of the current libpcap handle, which closes it
    uint8_t head[decompressing_reader::head_capacity_bytes];
    size_t head_len = 0;
};

// Up to `len` bytes from the start of an unseekable source (a pipe may
// deliver fewer than asked per read).
size_t read_head(int fd, uint8_t *head, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, head + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

// Every file goes to libpcap through the capture stream; only compressed
// ones are decompressed on the way. Takes over fd.
bool open_source(int fd, const std::string &name, const capture_open_options &options, capture_source *source,
                 std::string *error) {
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    off_t at = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    if (at >= 0) {
        ssize_t got = pread(fd, source->head, sizeof(source->head), at);
        source->head_len = got > 0 ? size_t(got) : 0;
        // The reader starts with the bytes looked at: the file's own offset
        // must then be past them.
        lseek(fd, at + off_t(source->head_len), SEEK_SET);
    } else {
        source->head_len = read_head(fd, source->head, sizeof(source->head));
    }
    std::unique_ptr<decompressing_reader> decoder(
        new decompressing_reader(fd, source->head, source->head_len, options.zstd_window_max_bytes));
    source->stream.reset(new capture_stream(std::move(decoder), name, options.secrets));
    source->fp = source->stream->open_file();
    if (!source->fp) {
        *error = name + ": cannot open a stream: " + strerror(errno);
        return false;
    }
    return true;
}

class pcap_input : public capture_input {
public:
    pcap_input(pcap_t *handle_, const std::string &name_, bool live_, capture_source &&source_)
        : handle(handle_), name(name_), live(live_), source(std::move(source_)) {
        units_per_second = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO ? nanoseconds_per_second
                                                                                           : microseconds_per_second;
        if (live) selectable_fd = read_without_blocking(handle);
    }
    // The handle closes its stdio stream; the capture stream goes after it.
    ~pcap_input() override { pcap_close(handle); }

    int datalink() const override { return pcap_datalink(handle); }
    bool set_filter(const std::string &expression, std::string *error) override;
    read_outcome read_some(frame_receiver &receiver, std::string *error) override;
    void break_loop() override {
        stop_requested = 1;
        pcap_breakloop(handle);
    }
    uint64_t source_bytes_read() const override;
    std::string probe_first_record() override;
    void describe() const override;
    void report_end() override;

private:
    pcap_input(const pcap_input &) = delete;
    pcap_input &operator=(const pcap_input &) = delete;
    read_outcome read_file(frame_receiver &receiver, std::string *error);
    read_outcome file_end(int result, std::string *error);
    bool open_next_section(std::string *error);
    static int read_without_blocking(pcap_t *handle);
    bool wait_for_packets();

    // Replaced at a section of another byte order; read by break_loop in a
    // signal handler, so a new handle is set before the old one is closed.
    pcap_t *volatile handle;
    std::string name;  // file or interface, for messages
    bool live;
    capture_source source;     // a file's bytes; empty for an interface and a caller's stream
    std::string filter;        // applied again to the handle of each later section
    int64_t units_per_second;  // of the times libpcap delivers
    uint64_t live_bytes = 0;   // captured bytes of a live input
    // An interface read without blocking, waited for here: libpcap's own
    // wait does not come back on its read timeout, so a quiet link would
    // never let the run bring what it holds to disk. -1: libpcap waits.
    int selectable_fd = -1;
    // Set by break_loop: a read the signal interrupted then ends the input
    // as a stop, not as a read error.
    volatile sig_atomic_t stop_requested = 0;
};

// What pcap_loop's callback needs to hand a frame on.
struct loop_call {
    frame_receiver *receiver;
    int64_t units_per_second;
    uint64_t *live_bytes;  // null for a file
};

void deliver(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes) {
    loop_call *call = reinterpret_cast<loop_call *>(user);
    if (call->live_bytes) *call->live_bytes += h->caplen;
    call->receiver->take_frame(frame_from_record(int64_t(h->ts.tv_sec), int64_t(h->ts.tv_usec), call->units_per_second,
                                                 h->caplen, h->len, bytes));
}

bool pcap_input::set_filter(const std::string &expression, std::string *error) {
    // No program at all rather than one that accepts everything: the
    // filter would otherwise run on every packet for nothing.
    if (expression.empty()) return true;
    filter = expression;
    struct bpf_program program;
    if (pcap_compile(handle, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
        *error = "filter expression '" + expression + "' on " + name + ": " + pcap_geterr(handle);
        return false;
    }
    bool applied = pcap_setfilter(handle, &program) == 0;
    if (!applied) *error = "filter expression '" + expression + "' on " + name + ": " + pcap_geterr(handle);
    pcap_freecode(&program);
    return applied;
}

read_outcome pcap_input::read_some(frame_receiver &receiver, std::string *error) {
    loop_call call = {&receiver, units_per_second, live ? &live_bytes : nullptr};
    u_char *arg = reinterpret_cast<u_char *>(&call);
    if (!live) return read_file(receiver, error);
    int result = pcap_dispatch(handle, -1, deliver, arg);
    // Without blocking, libpcap sees a break only while it has packets.
    if (result >= 0 && stop_requested) return read_outcome::stopped;
    if (result == 0 && selectable_fd >= 0 && !wait_for_packets()) receiver.input_waits();
    if (result >= 0) return read_outcome::more;
    if (result == PCAP_ERROR_BREAK) return read_outcome::stopped;
    *error = pcap_geterr(handle);
    return read_outcome::failed;
}

// A section of another byte order needs a handle of its own: the stream
// stopped before it, and the loop goes on with a handle opened there, so
// the input reads on in one call (a new link type is the loop's to see).
read_outcome pcap_input::read_file(frame_receiver &receiver, std::string *error) {
    loop_call call = {&receiver, units_per_second, nullptr};
    u_char *arg = reinterpret_cast<u_char *>(&call);
    capture_stream *stream = source.stream.get();
    if (stream) stream->source().set_wait_listener(&receiver);
    read_outcome outcome = file_end(pcap_loop(handle, -1, deliver, arg), error);
    if (outcome == read_outcome::finished && stream && stream->at_section_change())
        outcome = open_next_section(error) ? read_outcome::more : read_outcome::failed;
    if (stream) stream->source().set_wait_listener(nullptr);
    return outcome;
}

bool pcap_input::open_next_section(std::string *error) {
    source.stream->resume_at_section();
    FILE *fp = source.stream->open_file();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *next = fp ? pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_NANO, errbuf) : nullptr;
    if (!next) {
        *error = std::string("the section of the other byte order cannot be read: ") + (fp ? errbuf : strerror(errno));
        if (fp) fclose(fp);
        return false;
    }
    pcap_t *previous = handle;
    handle = next;
    pcap_close(previous);
    if (stop_requested) pcap_breakloop(handle);
    return filter.empty() || set_filter(filter, error);
}

// The descriptor to poll for an interface switched to reads that do not
// block, or -1 (and blocking reads) where the platform has none.
int pcap_input::read_without_blocking(pcap_t *handle) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    if (pcap_setnonblock(handle, 1, errbuf) != 0) return -1;
    int fd = pcap_get_selectable_fd(handle);
    if (fd < 0) pcap_setnonblock(handle, 0, errbuf);
    return fd;
}

// False when the read timeout passed with nothing to read; a signal or a
// packet ends the wait early.
bool pcap_input::wait_for_packets() {
    struct pollfd ready = {selectable_fd, POLLIN, 0};
    return poll(&ready, 1, live_timeout_ms) != 0;
}

// libpcap reads one link type per file: a pcapng whose interfaces differ
// cannot be read past the second interface's block.
bool mixed_link_types(const std::string &error) {
    return error.find("different from the type of the first interface") != std::string::npos;
}

std::string pcap_input::probe_first_record() {
    struct pcap_pkthdr *header;
    const u_char *bytes;
    if (pcap_next_ex(handle, &header, &bytes) != PCAP_ERROR) return "";
    std::string error = pcap_geterr(handle);
    return mixed_link_types(error) ? name + ": not a capture libpcap can read: " + error : "";
}

// libpcap says "error reading dump file" only when the system's read
// failed; every other error of a file is about its content: a record cut
// short or one no capture tool writes, after which nothing can be trusted.
read_outcome pcap_input::file_end(int result, std::string *error) {
    if (result == PCAP_ERROR_BREAK || stop_requested) return read_outcome::stopped;
    const capture_stream *stream = source.stream.get();
    std::string damage = stream ? stream->source().damage() : "";
    // libpcap's view of the early end (a record cut short) says nothing the
    // refusal does not.
    if (stream && stream->source().refused()) {
        *error = damage;
        return read_outcome::failed;
    }
    std::string reader_error = result == 0 ? "" : pcap_geterr(handle);
    bool lost = reader_error.compare(0, 22, "error reading dump file") == 0 || mixed_link_types(reader_error);
    if (result != 0 && !damage.empty()) reader_error += " (" + damage + ")";
    else if (result == 0) reader_error = damage;
    // Records skipped for damage are lost even when the rest was read.
    if (stream && stream->records_lost()) {
        *error = stream->losses_text();
        if (!reader_error.empty()) *error += "; then " + reader_error;
        return lost ? read_outcome::failed : read_outcome::skipped_damage;
    }
    *error = reader_error;
    if (result == 0 && reader_error.empty()) return read_outcome::finished;
    return lost ? read_outcome::failed : read_outcome::damaged;
}

uint64_t pcap_input::source_bytes_read() const {
    if (live) return live_bytes;
    if (source.stream) return source.stream->source().source_bytes_read() + source.head_len;
    return 0;
}

void pcap_input::describe() const {
    int dlt = pcap_datalink(handle);
    const char *dlt_name = pcap_datalink_val_to_name(dlt);
    if (live) {
        debug_real("%s: live capture, link type %d (%s), snapshot length %d, %s times", name.c_str(), dlt,
                   dlt_name ? dlt_name : "unknown", pcap_snapshot(handle),
                   units_per_second == nanoseconds_per_second ? "nanosecond" : "microsecond");
        return;
    }
    const uint8_t *head = source.head;
    size_t head_len = source.head_len;
    std::string compression;
    const decompressing_reader *decoder = source.stream ? &source.stream->source() : nullptr;
    if (decoder && decoder->kind() != stream_compression::none) {
        head = decoder->content_head(&head_len);
        compression = std::string(compression_name(decoder->kind())) + "-compressed, ";
    }
    bool little = host_is_little_endian() != bool(pcap_is_swapped(handle));
    debug_real("%s: %s, %s%s, link type %d (%s), snapshot length %d", name.c_str(), format_of(head, head_len),
               compression.c_str(), little ? "little-endian" : "big-endian", dlt, dlt_name ? dlt_name : "unknown",
               pcap_snapshot(handle));
}

// Keys a capture carries are evidence of what can be decrypted: how many
// were found, and any that were not handed on.
void report_secrets(const capture_stream &stream, const std::string &name) {
    if (stream.secrets_blocks_found() > 0 && debug_level >= diagnostics::summary)
        debug_real("%s: %llu decryption secrets blocks, %llu bytes of secrets", name.c_str(),
                   (unsigned long long)stream.secrets_blocks_found(), (unsigned long long)stream.secrets_bytes_found());
    // The keys of a refused block are lost: the flows they open stay ciphertext.
    if (stream.secrets_blocks_refused() > 0 && debug_level >= diagnostics::warnings)
        debug_real("warning: %s: %llu decryption secrets blocks not used, their keys lost: %s", name.c_str(),
                   (unsigned long long)stream.secrets_blocks_refused(), stream.refused_secrets_text().c_str());
}

// A forensic capture must say when it is incomplete: the kernel's count of
// packets it could not hand over.
void pcap_input::report_end() {
    if (!live) {
        if (source.stream) report_secrets(*source.stream, name);
        return;
    }
    struct pcap_stat stats;
    if (pcap_stats(handle, &stats) != 0) return;
    if ((stats.ps_drop || stats.ps_ifdrop) && debug_level >= diagnostics::warnings)
        debug_real("warning: %s: %u packets dropped by the kernel and %u by the interface; the "
                   "capture is incomplete",
                   name.c_str(), stats.ps_drop, stats.ps_ifdrop);
}

std::unique_ptr<capture_input> open_from_source(capture_source &&source, const std::string &name, std::string *error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_fopen_offline_with_tstamp_precision(source.fp, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!handle) {
        *error = name + ": not a capture libpcap can read: " + errbuf;
        const decompressing_reader *decoder = source.stream ? &source.stream->source() : nullptr;
        if (decoder && !decoder->damage().empty()) *error += " (" + decoder->damage() + ")";
        fclose(source.fp);
        return nullptr;
    }
    return std::unique_ptr<capture_input>(new pcap_input(handle, name, false, std::move(source)));
}

// tcpdump's wording: the status, and libpcap's detail when it has one.
std::string activation_error(const std::string &device, int status, pcap_t *handle) {
    const char *detail = pcap_geterr(handle);
    if (status == PCAP_ERROR && detail && *detail) return device + ": " + detail;
    const char *status_text = pcap_statustostr(status);
    std::string text = device + ": " + status_text;
    if (detail && *detail && strcmp(detail, status_text) != 0) text += std::string(" (") + detail + ")";
    return text;
}

bool first_device(std::string *device, std::string *error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) != 0) {
        *error = errbuf;
        return false;
    }
    if (!devices) {
        *error = "no capture device found (give one with -i)";
        return false;
    }
    *device = devices->name;
    pcap_freealldevs(devices);
    return true;
}

}  // namespace

std::unique_ptr<capture_input> open_pcap_file(const std::string &name, const capture_open_options &options,
                                              std::string *error) {
    int fd = name == "-" ? dup(STDIN_FILENO) : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": " + strerror(errno);
        return nullptr;
    }
    capture_source source;
    if (!open_source(fd, name, options, &source, error)) {
        *error = name + ": " + *error;
        return nullptr;
    }
    return open_from_source(std::move(source), name, error);
}

std::unique_ptr<capture_input> open_pcap_stream(FILE *fp, const std::string &name, std::string *error) {
    capture_source source;
    source.fp = fp;
    return open_from_source(std::move(source), name, error);
}

std::unique_ptr<capture_input> open_pcap_device(const char *device, bool promiscuous, std::string *device_used,
                                                std::string *error) {
    std::string name = device ? device : "";
    if (!device && !first_device(&name, error)) return nullptr;
    *device_used = name;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *handle = pcap_create(name.c_str(), errbuf);
    if (!handle) {
        *error = name + ": " + errbuf;
        return nullptr;
    }
    pcap_set_snaplen(handle, live_snaplen_bytes);
    pcap_set_promisc(handle, promiscuous ? 1 : 0);
    pcap_set_buffer_size(handle, live_buffer_bytes);
    pcap_set_immediate_mode(handle, 1);
    pcap_set_timeout(handle, live_timeout_ms);
    pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO);  // microseconds where refused
    int status = pcap_activate(handle);
    if (status < 0) {
        *error = activation_error(name, status, handle);
        pcap_close(handle);
        return nullptr;
    }
    if (status > 0 && debug_level >= diagnostics::warnings)
        debug_real("warning: %s", activation_error(name, status, handle).c_str());
    return std::unique_ptr<capture_input>(new pcap_input(handle, name, true, capture_source()));
}

namespace {

const char *connection_status(bpf_u_int32 flags) {
    switch (flags & PCAP_IF_CONNECTION_STATUS) {
    case PCAP_IF_CONNECTION_STATUS_CONNECTED: return "Connected";
    case PCAP_IF_CONNECTION_STATUS_DISCONNECTED: return "Disconnected";
    case PCAP_IF_CONNECTION_STATUS_NOT_APPLICABLE: return "Not applicable";
    default: return nullptr;
    }
}

bool list_pcap_devices(std::vector<capture_device> *devices, std::string *error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t *found = nullptr;
    if (pcap_findalldevs(&found, errbuf) != 0) {
        *error = errbuf;
        return false;
    }
    for (const pcap_if_t *dev = found; dev; dev = dev->next) {
        capture_device device;
        device.name = dev->name;
        if (dev->description) device.description = dev->description;
        device.up = dev->flags & PCAP_IF_UP;
        device.running = dev->flags & PCAP_IF_RUNNING;
        device.wireless = dev->flags & PCAP_IF_WIRELESS;
        device.loopback = dev->flags & PCAP_IF_LOOPBACK;
        device.connection = connection_status(dev->flags);
        devices->push_back(device);
    }
    pcap_freealldevs(found);
    return true;
}

std::unique_ptr<capture_input> open_pcap_file_with(const std::string &name, const capture_open_options &options,
                                                   std::string *error) {
    return open_pcap_file(name, options, error);
}

}  // namespace

const capture_reader libpcap_capture_reader = {"libpcap", open_pcap_file_with, open_pcap_device, list_pcap_devices};
