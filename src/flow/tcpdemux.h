// The flow demultiplexer, and the flow types it shares with the connection
// objects: ipaddr, flow_addr, flow and tcpip.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/drop_counters.h"
#include "output/file_ring.h"
#include "flow/flow_table.h"
#include "http/http_objects.h"
#include "decode/ip_fragments.h"
#include "base/keyed_hash.h"

class xml;
struct context_md5_t;

typedef uint32_t tcp_seq;

// Decoded bytes of one HTTP body at most, against compression bombs.
constexpr uint64_t default_max_decoded_bytes = uint64_t(1) << 30;

// Address families as they stand in flow keys and in the report: fixed
// numbers, whatever the building machine's AF_ constants are.
constexpr uint16_t family_ipv4 = 2;
constexpr uint16_t family_ipv6 = 23;

// An address of either IP version; which one is told by the enclosing key.
class ipaddr {
public:
    uint8_t addr[16];  // network byte order; IPv4 in bytes 0..3, the rest zero

    ipaddr() : addr() {}
    // An IPv4 address as it stands in the header: its 4 bytes in memory order.
    explicit ipaddr(uint32_t ip4_as_stored);
    // 16 address bytes, copied whole.
    explicit ipaddr(const uint8_t *addr16);
    // The 4 bytes of an IPv4 address at p.
    static ipaddr from_ipv4_bytes(const uint8_t *p);
    bool operator==(const ipaddr &other) const;
    bool operator!=(const ipaddr &other) const { return !(*this == other); }
};

// One direction of one connection: the flow table's key.
class flow_addr {
public:
    ipaddr src;
    ipaddr dst;
    uint16_t sport = 0;   // host byte order
    uint16_t dport = 0;   // host byte order
    uint16_t family = 0;  // family_ipv4 or family_ipv6

    flow_addr() {}
    flow_addr(const ipaddr &s, const ipaddr &d, uint16_t sp, uint16_t dp, uint16_t f)
        : src(s), dst(d), sport(sp), dport(dp), family(f) {}
    flow_addr(const flow_addr &other) = default;
    flow_addr &operator=(const flow_addr &other) = default;

    uint64_t hash() const;
    bool operator==(const flow_addr &other) const;
};

// The flow table's buckets come from a keyed hash of the whole key, not
// from hash(): the 32 bits of hash() are an XOR fold whose collisions anyone
// can choose, and a capture of such keys put every flow in one bucket.
struct flow_addr_hash {
    siphash_key key = flow_table_key();  // this run's, unless a test picks one

    flow_addr_hash() {}
    explicit flow_addr_hash(const siphash_key &key_) : key(key_) {}
    size_t operator()(const flow_addr &flow_key) const;
};
struct flow_addr_key_eq {
    bool operator()(const flow_addr &a, const flow_addr &b) const { return a == b; }
};

// A flow key with its identity and statistics.
class flow : public flow_addr {
public:
    static std::string filename_template;  // default "%A.%a-%B.%b%V%v%C%c"
    static const int32_t NO_VLAN = -1;

    uint64_t id = 0;                // serial number within the run, from 0
    int32_t vlan = NO_VLAN;         // 802.1Q tag control field, or NO_VLAN
    struct timeval tstart {};       // capture time of the first segment
    struct timeval tlast {};        // capture time of the latest segment
    uint64_t packet_count = 0;      // segments seen
    uint64_t connection_count = 0;  // earlier connections on the same key in this run

    flow() {}
    flow(const flow_addr &key, int32_t vlan_, const struct timeval &tstart_,
         const struct timeval &tlast_, uint64_t id_, uint64_t connection_count_)
        : flow_addr(key), id(id_), vlan(vlan_), tstart(tstart_), tlast(tlast_),
          connection_count(connection_count_) {}

    // The file name from filename_template; a malformed template ends the run.
    std::string filename() const;
    static void print_usage();
};

namespace brisand {
// Text form of an address; only AF_INET6 (23) is supported. Null for a null
// address or when the text does not fit in size bytes.
const char *inet_ntop(int af, const void *src, char *dst, size_t size);
}  // namespace brisand

class tcpdemux;

// What a flow keeps once it has output: its file's name and descriptor,
// where its stream stands in the file, and its digest.
struct flow_output {
    std::string flow_pathname;    // made by path() on first use; empty when file output is disabled
    flow_file file;               // its descriptor, as the demultiplexer's ring keeps it
    uint64_t pos_min = 0;         // lowest offset stored
    uint64_t bytes_processed = 0; // payload bytes accepted (stored or printed)
    uint64_t out_of_order_count = 0;  // repositionings before a write
    context_md5_t *md5 = nullptr;     // running digest; owned; fed by the flow's writer
    // The positions widened to 64 bits, so a flow longer than 4 GiB
    // continues its file instead of wrapping onto its beginning.
    uint64_t stream_end = 0;      // file position just past the last stored segment; kept across close
    uint64_t file_extent = 0;     // highest file position written: the file's size as this flow made it
    bool digest_ended = false;    // a write out of order: md5 no longer stands for the file
    bool end_noted = false;       // its end was noted for pairing when it ended (see note_flow_ended)
    bool head_image_lost = false; // it could not be allocated: the file is read instead
    // With HTTP extraction: what the file's first bytes are, as the stored
    // segments made them, so that a flow whose file cannot start a message
    // need not wait for its writes when it ends, nor have its file read to
    // tell. Made by the first segment stored there; none reads as zeros.
    std::unique_ptr<uint8_t[]> head_image;
    static constexpr size_t head_image_bytes = 64;  // what extraction looks at first

    flow_output() {}
    ~flow_output();

private:
    flow_output(const flow_output &) = delete;
    flow_output &operator=(const flow_output &) = delete;
};

// One direction of one TCP connection being reassembled.
class tcpip {
public:
    enum dir_t : uint8_t {
        unknown = 0,  // no handshake seen
        dir_sc = 1,   // server to client: a SYN/ACK opened this direction
        dir_cs = 2,   // client to server: a SYN opened it
    };

    tcpip(tcpdemux &demux_, const flow &flow_, tcp_seq isn_);
    ~tcpip();

    tcpdemux &demux;
    flow myflow;
    tcp_seq isn;                  // sequence number stored at file offset 0
    dir_t dir = unknown;
    bool finished = false;        // the byte limit was reached; refuse further segments
    // Offsets in the 32-bit sequence space, as every decision takes them.
    uint64_t pos = 0;             // end offset of the last stored segment; 0 after open/close
    uint64_t pos_max = 0;         // highest end offset stored
    tcpip *table_next = nullptr;  // the next flow in its chain of the flow table
    // Neighbours in the demultiplexer's list of flows by latest segment,
    // kept only while an idle timeout (-I) is set.
    tcpip *idle_prev = nullptr;
    tcpip *idle_next = nullptr;
    // Made by out() on first use, so that a flow that never carries a byte
    // costs about half as much as one that does.
    std::unique_ptr<flow_output> output;

    // Its output state, made on first use: at its first segment with a
    // payload, when its name is needed, and at its end.
    flow_output &out();
    // The flow file's path, made on first use, so that a flow that never
    // opens its file (a lone SYN, say) does not hold it.
    const std::string &path();
    void store_packet(const uint8_t *data, uint32_t length, uint32_t seq, int syn_set);
    void print_packet(const uint8_t *data, uint32_t length);
    // Console mode stores nothing, but the position a printed segment
    // reached still tells a new connection on the key from more of this one.
    void note_printed_position(uint32_t seq, uint32_t length, int syn_set);
    // The segment's offset from the ISN, adopting a new ISN for a SYN.
    uint32_t segment_offset(uint32_t seq, int syn_set);
    void close_file();

    // Flow end (destructor steps): HTTP objects and the report record.
    // -AH: the first response split into header, body and gunzipped body;
    // -AO: every message, paired with the other direction's requests.
    void extract_http_objects(flow_objects &objects);
    // Whether its end, with HTTP extraction, may read or change what other
    // flows' ends see; false only when its first bytes rule that out.
    bool end_involves_other_flows() const;
    bool head_image_is_exact() const;  // once its writes are done
    void note_head_bytes(const uint8_t *data, uint32_t length, uint64_t file_position);
    void carve_http_messages(const mapped_flow &flow, http_carving &carving);
    void write_record(const flow_objects &objects);
    void write_file_state();

private:
    tcpip(const tcpip &) = delete;
    tcpip &operator=(const tcpip &) = delete;
};

class tcpdemux {
public:
    tcpdemux();
    ~tcpdemux() {}

    std::string outdir = ".";        // -o
    uint64_t flow_counter = 0;       // flows created; the next flow's id
    uint64_t packet_time = 0;        // creation clock for the flow files' age
    xml *xreport = nullptr;          // report writer, not owned
    file_ring ring;                  // every flow file's descriptor; its budget is max_fds
    flow_table flow_map;             // every open flow; the demultiplexer owns them
    bool start_new_connections = false;  // false while reading a -R input
    bool opt_output_enabled = true;  // -FX clears
    bool opt_md5 = false;            // -FM, -a
    bool opt_after_header = false;   // -AH, -a
    bool opt_gzip_decompress = true; // -Z clears
    bool opt_http_messages = false;  // -AO, -a: carve every HTTP message
    uint64_t max_decoded_bytes = default_max_decoded_bytes;  // -E: cap of one decoded object
    bool opt_no_promisc = false;     // -p
    uint64_t max_bytes_per_flow = 0; // -b, 0 for no cap
    int max_desired_fds = 0;         // -f, 0 for none
    int64_t idle_timeout_seconds = 0; // -I: capture seconds without a segment that end a flow; 0 for none

    uint64_t packets_processed = 0;  // packets the capture reader handed on
    drop_counters drops;             // every frame, datagram and segment not stored, by reason
    ip_fragments fragments;          // datagrams being reassembled; cap set by -M
    // Flow files of ended flows whose other direction was still open (-AO),
    // by key; taken out when that direction ends.
    std::unordered_map<flow_addr, std::string, flow_addr_hash, flow_addr_key_eq> ended_flow_files;

    unsigned get_max_fds();
    tcpip *find_tcpip(const flow_addr &key);
    void remove_flow(const flow_addr &key);
    // Destroys the ended flows whose writes are done, oldest first, and
    // more until at most `most_waiting` remain.
    void settle_ending_flows(size_t most_waiting);
    size_t ending_flows_waiting() const { return ending_flows.size(); }
    // The input has nothing to hand over for now: every queued write
    // reaches its file and every ended flow gets its record, so that a
    // quiet pipe or interface leaves nothing waiting in memory.
    void input_waits();
    static constexpr size_t max_ending_flows = 1024;  // ended flows waiting for their writes
    // Destroys every remaining flow, in the order the flows were created.
    void flow_map_clear();
    // The ring's services, under the names the flows have always used.
    int open_tcpfile(tcpip *tcp);
    void close_tcpip(tcpip *tcp) {
        if (tcp->output) ring.close(tcp->output->file);
    }
    void close_oldest() { ring.close_oldest(); }
    void close_all() { ring.close_all(); }
    FILE *retrying_fopen(const char *path, const char *mode) { return ring.retrying_fopen(path, mode); }
    int retrying_open(const char *path, int flags, int mask) {
        return ring.retrying_open(path, flags, mode_t(mask));
    }
    // Returns once the flow's queued writes have reached its file, so that
    // it can be read back (the flow's own end waits for them by itself).
    void wait_written(const tcpip *tcp) {
        if (tcp->output) ring.wait_written(tcp->output->file);
    }
    // The same for every flow.
    void wait_all_written() { ring.wait_all_written(); }
    uint64_t write_failures() const { return ring.write_failures(); }

    // Ends, like at their FIN, the flows whose latest segment is more than
    // the idle timeout older than `now` (capture time).
    void end_idle_flows(const struct timeval &now);
    // The flow had a segment: it goes to the end of the list by activity.
    void note_activity(tcpip *tcp);
    void forget_activity(tcpip *tcp);

    tcpip *create_tcpip(const flow_addr &key, int32_t vlan, tcp_seq isn, const struct timeval &ts,
                        uint64_t connection_count);
    // The first connection number from `from` on whose file was not created
    // yet in this run, so a new flow never truncates an earlier one's file.
    uint64_t next_free_connection(const flow_addr &key, int32_t vlan, uint64_t from) const;
    static uint64_t file_identity(const flow_addr &key, int32_t vlan, uint64_t connection_count);

    void process_ip(const struct timeval *ts, const uint8_t *data, uint32_t caplen, int32_t vlan);
    void process_tcp(const struct timeval *ts, const uint8_t *data, uint32_t length,
                     const ipaddr &src, const ipaddr &dst, int32_t vlan, uint16_t family);

    // The flow file of the connection's other direction (key reversed),
    // its writes finished; empty when there is none.
    std::string opposite_flow_file(const flow_addr &key);
    // A flow has ended: a file that holds requests is kept in mind while
    // the other direction still runs, which will pair its responses with them.
    void note_flow_ended(const tcpip &flow, bool holds_requests);

private:
    tcpdemux(const tcpdemux &) = delete;
    tcpdemux &operator=(const tcpdemux &) = delete;

    uint8_t strip_buffer[65536];  // scratch copy of a payload for -s
    bool end_can_wait(const tcpip &flow) const;
    std::deque<tcpip *> ending_flows;  // ended, out of flow_map, records not yet written; owned
    tcpip *least_recent = nullptr;  // head of the list by latest segment (-I)
    tcpip *most_recent = nullptr;   // its tail
};

// Termination by SIGINT or SIGTERM: the handler only records the signal and
// stops the capture reader; the run then ends through its normal end.
bool termination_requested();
