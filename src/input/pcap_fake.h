// A reader of classic pcap savefiles (version 2.4, either byte order) with
// the shape and names of the libpcap API. It lives in a namespace of its own
// so that the real libpcap can later be linked beside it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

class capture_stream;

namespace pcap_fake {

// The largest snapshot length capture tools write; a record claiming more
// can only come from a damaged file.
constexpr uint32_t max_snaplen_bytes = 262144;

struct pcap_file_header {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};

struct pcap_pkthdr {
    struct timeval ts;  // capture time
    uint32_t caplen;    // bytes present in the packet buffer
    uint32_t len;       // length of the packet on the wire
};

typedef void (*pcap_handler)(uint8_t *user, const pcap_pkthdr *h, const uint8_t *bytes);

struct pcap {
    FILE *fp;              // stream the records are read from
    int swapped;           // 1 when the file's byte order is the opposite of the host's
    uint32_t linktype;     // from the file header
    bool break_loop;       // set by pcap_break_loop; never cleared
    bool must_close;       // the reader opened fp and closes it
    char err_buf[128];     // text returned by pcap_geterr
    uint8_t *pktbuf;       // packet buffer, pktbuf_size bytes
    uint32_t pktbuf_size;  // grows up to max_snaplen_bytes when a record needs it
    const char *name;      // input name for messages ("-" for standard input); not owned
    bool damaged;          // reading stopped at a record no capture tool writes
    // Behind fp when the reader opened the input itself: the walk that skips
    // damaged records, and the source that tells before it waits for a
    // pipe. Owned; closed after fp.
    capture_stream *stream;
};
typedef struct pcap pcap_t;

struct bpf_program {
    int valid;
};

pcap_t *pcap_open_offline(const char *fname, char *errbuf);
pcap_t *pcap_fopen_offline(FILE *fp, char *errbuf);
int pcap_datalink(pcap_t *p);
int pcap_compile(pcap_t *p, bpf_program *program, const char *expression, int optimize, uint32_t mask);
int pcap_setfilter(pcap_t *p, bpf_program *program);
int pcap_loop(pcap_t *p, int cnt, pcap_handler callback, uint8_t *user);
void pcap_break_loop(pcap_t *p);
char *pcap_geterr(pcap_t *p);
void pcap_close(pcap_t *p);
char *pcap_lookupdev(char *errbuf);
pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf);

}  // namespace pcap_fake
