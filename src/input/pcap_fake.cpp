// Reader of classic pcap savefiles (version 2.4, microsecond timestamps) in
// either byte order, from a file or from standard input. Standard input may
// be a pipe: the reader never seeks and never asks for the input's size.
#include "input/pcap_fake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "base/program.h"
#include "input/capture_stream.h"
#include "input/decompressing_reader.h"

namespace pcap_fake {

namespace {

constexpr uint32_t magic_usec = 0xA1B2C3D4;
constexpr size_t file_header_bytes = 24;
constexpr size_t record_header_bytes = 16;
constexpr size_t err_buf_bytes = sizeof(pcap::err_buf);
constexpr size_t open_errbuf_bytes = 256;

bool host_is_big_endian() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 0;
}

// The magic as a 32-bit word in the reading host's byte order, as the
// messages show it.
uint32_t host_order_u32(const byte_view &bytes, size_t offset) {
    return host_is_big_endian() ? bytes.be32(offset) : bytes.le32(offset);
}

// Multi-byte fields of a file, in the byte order its magic revealed.
struct file_order {
    bool big_endian;
    uint32_t u32(const byte_view &bytes, size_t offset) const {
        return big_endian ? bytes.be32(offset) : bytes.le32(offset);
    }
    uint16_t u16(const byte_view &bytes, size_t offset) const {
        return big_endian ? bytes.be16(offset) : swap2(bytes.be16(offset));
    }
};

// Fills the header from its 24 bytes; false when the magic is not one of
// the two byte orders of a microsecond savefile.
bool decode_file_header(const uint8_t *raw, pcap_file_header *header, bool *swapped, file_order *order, char *errbuf) {
    byte_view bytes{raw, file_header_bytes};
    uint32_t magic = host_order_u32(bytes, 0);
    if (magic != magic_usec && magic != swap4(magic_usec)) {
        snprintf(errbuf, open_errbuf_bytes, "Cannot decode pcap header 0x%x; swapped=%d", magic, 0);
        return false;
    }
    *swapped = magic != magic_usec;
    order->big_endian = bytes.be32(0) == magic_usec;
    header->magic = magic_usec;
    header->version_major = order->u16(bytes, 4);
    header->version_minor = order->u16(bytes, 6);
    header->thiszone = int32_t(order->u32(bytes, 8));
    header->sigfigs = order->u32(bytes, 12);
    header->snaplen = order->u32(bytes, 16);
    header->linktype = order->u32(bytes, 20);
    return true;
}

void trace_file_header(const pcap_file_header &header) {
    debug_real("pcap_fake DEBUG: header.magic = %x", header.magic);
    debug_real("pcap_fake DEBUG: header.version_major = %d", header.version_major);
    debug_real("pcap_fake DEBUG: header.version_minor = %d", header.version_minor);
    debug_real("pcap_fake DEBUG: header.thiszone = %d", header.thiszone);
    debug_real("pcap_fake DEBUG: header.sigfigs = %u", header.sigfigs);
    debug_real("pcap_fake DEBUG: header.snaplen = %u", header.snaplen);
    debug_real("pcap_fake DEBUG: header.linktype = %u", header.linktype);
}

// The header's snapshot length is only a hint from outside: a damaged or
// hostile header must not make us allocate gigabytes, and a snaplen of 0
// (written by some tools) still needs a buffer a record can be read into.
uint32_t initial_buffer_bytes(uint32_t snaplen) {
    if (snaplen == 0) return 65535;
    return snaplen < max_snaplen_bytes ? snaplen : max_snaplen_bytes;
}

// Makes room for a record of caplen bytes. No capture tool writes records
// larger than max_snaplen_bytes, so such a record means the file is damaged
// and nothing after it can be trusted to be a record boundary.
bool make_room(pcap_t *p, uint32_t caplen) {
    if (caplen <= p->pktbuf_size) return true;
    if (caplen > max_snaplen_bytes) {
        p->damaged = true;
        if (debug_level >= diagnostics::warnings)
            debug_real("warning: %s: record of %u captured bytes exceeds %u; the capture is "
                       "damaged, reading stops here",
                       p->name, caplen, max_snaplen_bytes);
        return false;
    }
    // Doubling keeps a file of ever larger records from costing a copy each.
    uint32_t doubled = p->pktbuf_size < max_snaplen_bytes / 2 ? 2 * p->pktbuf_size : max_snaplen_bytes;
    uint32_t size = caplen > doubled ? caplen : doubled;
    uint8_t *grown = static_cast<uint8_t *>(realloc(p->pktbuf, size));
    if (!grown) {
        if (debug_level >= diagnostics::warnings)
            debug_real("warning: %s: cannot allocate %u bytes for a record; reading stops here", p->name, size);
        return false;
    }
    p->pktbuf = grown;
    p->pktbuf_size = size;
    return true;
}

// One record header; false at the end of the input or a cut header.
bool read_record_header(pcap_t *p, pcap_pkthdr *h) {
    uint8_t raw[record_header_bytes];
    if (fread(raw, 1, sizeof(raw), p->fp) != sizeof(raw)) return false;
    byte_view bytes{raw, sizeof(raw)};
    file_order order{host_is_big_endian() != bool(p->swapped)};
    // The file's fields are unsigned: a time past 2038 must not turn negative.
    h->ts.tv_sec = time_t(order.u32(bytes, 0));
    h->ts.tv_usec = suseconds_t(order.u32(bytes, 4));
    h->caplen = order.u32(bytes, 8);
    h->len = order.u32(bytes, 12);
    return true;
}

}  // namespace

// The input goes through the capture stream, whose walk skips a damaged
// record header to the next plausible record (and whose source tells the
// run, before it waits for a pipe, to bring to disk what it holds).
pcap_t *pcap_open_offline(const char *fname, char *errbuf) {
    bool from_stdin = strcmp(fname, "-") == 0;
    int fd = from_stdin ? dup(STDIN_FILENO) : open(fname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(errbuf, open_errbuf_bytes, "%s: %s", fname, strerror(errno));
        return nullptr;
    }
    std::unique_ptr<decompressing_reader> source(new decompressing_reader(fd, nullptr, 0));
    capture_stream *stream = new capture_stream(std::move(source), from_stdin ? "-" : fname, nullptr);
    FILE *fp = stream->open_file();
    pcap_t *p = fp ? pcap_fopen_offline(fp, errbuf) : nullptr;
    if (!fp) snprintf(errbuf, open_errbuf_bytes, "%s: %s", fname, strerror(errno));
    if (!p) {
        if (fp) fclose(fp);
        delete stream;
        return nullptr;
    }
    p->stream = stream;
    p->must_close = true;
    p->name = from_stdin ? "-" : fname;
    return p;
}

pcap_t *pcap_fopen_offline(FILE *fp, char *errbuf) {
    // POSIX streams make no difference between text and binary mode, so
    // there is nothing to switch here.
    uint8_t raw[file_header_bytes];
    if (fread(raw, 1, sizeof(raw), fp) != sizeof(raw)) {
        snprintf(errbuf, open_errbuf_bytes, "Cannot read pcap header");
        return nullptr;
    }
    pcap_file_header header;
    bool swapped = false;
    file_order order{false};
    if (!decode_file_header(raw, &header, &swapped, &order, errbuf)) return nullptr;
    if (header.version_major != 2 || header.version_minor != 4) {
        snprintf(errbuf, open_errbuf_bytes, "Cannot read pcap version %d.%d", header.version_major,
                 header.version_minor);
        return nullptr;
    }
    pcap_t *p = static_cast<pcap_t *>(calloc(1, sizeof(pcap_t)));
    if (!p) {
        snprintf(errbuf, open_errbuf_bytes, "Cannot calloc %u bytes", unsigned(sizeof(pcap_t)));
        return nullptr;
    }
    p->pktbuf_size = initial_buffer_bytes(header.snaplen);
    p->pktbuf = static_cast<uint8_t *>(malloc(p->pktbuf_size));
    if (!p->pktbuf) {
        snprintf(errbuf, open_errbuf_bytes, "Couldn't get header snaplen: no memory for a packet buffer of %u bytes",
                 unsigned(p->pktbuf_size));
        free(p);
        return nullptr;
    }
    if (debug_level >= diagnostics::records) trace_file_header(header);
    p->fp = fp;
    p->swapped = swapped ? 1 : 0;
    p->linktype = header.linktype;
    p->name = fp == stdin ? "-" : "(stream)";
    return p;
}

int pcap_datalink(pcap_t *p) { return int(p->linktype); }

int pcap_compile(pcap_t *, bpf_program *program, const char *expression, int, uint32_t) {
    if (expression && expression[0] != '\0') return -1;
    program->valid = 1;
    return 0;
}

int pcap_setfilter(pcap_t *, bpf_program *program) { return program->valid ? 0 : -1; }

// A cut last record, a read error and the end of the input all end the
// loop the same way, silently: what was read completely has been delivered.
int pcap_loop(pcap_t *p, int cnt, pcap_handler callback, uint8_t *user) {
    if (cnt == 0) return 0;
    for (;;) {
        if (feof(p->fp) || p->break_loop || p->damaged) break;
        pcap_pkthdr header;
        if (!read_record_header(p, &header)) break;
        if (!make_room(p, header.caplen)) break;
        if (fread(p->pktbuf, 1, header.caplen, p->fp) != header.caplen) break;
        if (debug_level >= diagnostics::records)
            debug_real("pcap_fake: read tv_sec.tv_usec=%lld.%06ld  caplen=%u  len=%u", (long long)header.ts.tv_sec,
                       (long)header.ts.tv_usec, header.caplen, header.len);
        callback(user, &header, p->pktbuf);
        if (cnt > 0 && --cnt == 0) break;
    }
    return 0;
}

void pcap_break_loop(pcap_t *p) { p->break_loop = true; }

char *pcap_geterr(pcap_t *p) {
    snprintf(p->err_buf, err_buf_bytes, "not implemented in pcap_fake");
    return p->err_buf;
}

void pcap_close(pcap_t *p) {
    if (!p) return;
    if (p->must_close) fclose(p->fp);
    delete p->stream;
    free(p->pktbuf);
    free(p);
}

char *pcap_lookupdev(char *errbuf) {
    snprintf(errbuf, open_errbuf_bytes,
             "pcap_fake:pcap_lookupdev: %s was compiled without LIBPCAP. Will not live capture.", PROGRAM_NAME);
    return nullptr;
}

pcap_t *pcap_open_live(const char *, int, int, int, char *errbuf) {
    snprintf(errbuf, open_errbuf_bytes,
             "pcap_fake:pcap_open_live: %s was compiled without LIBPCAP. Will not live capture.", PROGRAM_NAME);
    return nullptr;
}

}  // namespace pcap_fake
