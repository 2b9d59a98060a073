// The flow demultiplexer: the table of open flows, the segments dispatched
// to them, connection numbers and idle ends. A flow that leaves the table
// goes to the end scheduler, which makes its end.
#pragma once

#include <cstdint>
#include <string>

#include "decode/drop_counters.h"
#include "decode/segment_sink.h"
#include "flow/end_scheduler.h"
#include "flow/flow.h"
#include "flow/flow_settings.h"
#include "flow/flow_table.h"
#include "flow/tcpip.h"
#include "output/file_ring.h"

// Whether a segment's TCP header lies whole in its bytes and is at least
// its minimum length: only then does it name a connection.
bool tcp_header_whole(byte_view segment);

class tcpdemux : public segment_sink {
public:
    // The flows' files go through ring, the run's, which outlives the
    // demultiplexer.
    explicit tcpdemux(file_ring &ring_);
    ~tcpdemux();

    // The flow stage's settings, set once before the first segment: what
    // the flows do with their bytes and how they are cut and named.
    flow_settings settings;
    std::string output_directory = ".";  // where the flow files go (-o)
    unsigned fanout_directories = 0;     // --fanout: subdirectories by a hash of the name; 0 for none
    // A stage after the table looks at the files' first bytes (HTTP
    // extraction): each flow keeps an image of them as it stores them.
    bool keep_head_bytes = false;
    int console_write_errno = 0;  // errno of the first failed console write; 0 while none failed
    uint64_t flow_counter = 0;    // flows created; the next flow's id
    uint64_t packet_time = 0;     // creation clock for the flow files' age
    // Segments the decoders handed on, including those of other shards'
    // connections: the clock that places every flow's end.
    uint64_t segments_seen = 0;
    file_ring &ring;                     // every flow file's descriptor; its budget is max_fds
    flow_table flow_map;                 // every open flow; the demultiplexer owns them
    bool start_new_connections = false;  // false while reading a -R input
    int max_desired_fds = 0;             // -f, 0 for none
    drop_counters drops;                 // segments not stored, by reason
    // The keys (with their VLAN) whose latest flow ended at its FIN and
    // none began since: a segment there without payload or SYN is the
    // ended connection's (ended_key()).
    hash64_set ended_by_fin;
    flow_context context{ring,
                         drops,
                         settings,
                         output_directory,
                         fanout_directories,
                         keep_head_bytes,
                         console_write_errno};  // what every flow is made with
    // Makes the ends of the flows that leave the table; its handler is told
    // of every end.
    end_scheduler ends{ring, flow_map};

    unsigned get_max_fds();
    tcpip *find_tcpip(const flow_addr &key);
    // The flow leaves the table, for the end scheduler.
    void remove_flow(const flow_addr &key, end_cause cause = end_cause::segment);
    // The input has nothing to hand over for now: every queued write
    // reaches its file and every ended flow gets its record, so that a
    // quiet pipe or interface leaves nothing waiting in memory.
    void input_waits();
    // Ends every remaining flow, in the order the flows were created.
    void flow_map_clear();
    void close_tcpip(tcpip *tcp) {
        if (tcp->output) ring.close(tcp->output->file);
        tcp->read_back_digest();
    }
    void close_all() { ring.close_all(); }
    uint64_t write_failures() const { return ring.write_failures(); }

    // Ends, like at their FIN, the flows whose latest segment is more than
    // the idle timeout older than `now` (capture time).
    void end_idle_flows(const capture_time &now);
    // The flow had a segment: it goes to the end of the list by activity.
    void note_activity(tcpip *tcp);
    void forget_activity(tcpip *tcp);

    tcpip *create_tcpip(const flow_addr &key, int32_t vlan, tcp_seq isn, const capture_time &time,
                        uint64_t connection_count);
    // The first connection number from `from` on whose file was not created
    // yet in this run, so a new flow never truncates an earlier one's file.
    uint64_t next_free_connection(const flow_addr &key, int32_t vlan, uint64_t from) const;
    // A key's entry in ended_by_fin: no connection's file has this number.
    static uint64_t ended_key(const flow_addr &key, int32_t vlan) { return file_identity(key, vlan, ~uint64_t(0)); }

    // A decoded segment, as the decoders hand it on.
    void take_segment(const tcp_segment &segment) override;
    // A segment of a connection another shard keeps, at capture time `time`:
    // it still counts, and still ends the flows it finds idle, as it
    // would in a single run.
    void pass_other_segment(const capture_time &time);
    // uncaptured_bytes: what the snapshot length cut off the payload.
    void process_tcp(const capture_time &time, const uint8_t *data, uint32_t length, const ipaddr &src,
                     const ipaddr &dst, int32_t vlan, uint16_t family, uint32_t uncaptured_bytes = 0,
                     const segment_origin &origin = segment_origin());

private:
    tcpdemux(const tcpdemux &) = delete;
    tcpdemux &operator=(const tcpdemux &) = delete;

    // The flow a segment belongs to, made when the segment starts one (a
    // new connection on the key ends the one there); null when the segment
    // is dropped, and counted.
    tcpip *flow_of_segment(const flow_addr &key, int32_t vlan, uint32_t seq, bool syn, uint32_t payload_length,
                           const capture_time &time);
    // Out of the table, the idle list and the ring, its end stamped.
    void leave_table(tcpip *tcp, end_cause cause);

    uint8_t strip_buffer[65536];    // scratch copy of a payload for -s
    tcpip *least_recent = nullptr;  // head of the list by latest segment (-I)
    tcpip *most_recent = nullptr;   // its tail
};
