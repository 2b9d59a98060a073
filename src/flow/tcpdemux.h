// The flow demultiplexer: the table of open flows, the segments dispatched
// to them, connection numbers, idle ends, and the step that ends a flow
// and hands it to the stages after the table.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "decode/drop_counters.h"
#include "decode/segment_sink.h"
#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/flow_settings.h"
#include "flow/flow_table.h"
#include "flow/tcpip.h"
#include "output/file_ring.h"

// Whether a segment's TCP header lies whole in its bytes and is at least
// its minimum length: only then does it name a connection.
bool tcp_header_whole(byte_view segment);

class tcpdemux : public segment_sink {
public:
    tcpdemux();
    ~tcpdemux();

    // The flow stage's settings, set once before the first segment: what
    // the flows do with their bytes and how they are cut and named.
    flow_settings settings;
    std::string output_directory = ".";  // where the flow files go (-o)
    unsigned fanout_directories = 0;     // --fanout: subdirectories by a hash of the name; 0 for none
    // A stage after the table looks at the files' first bytes (HTTP
    // extraction): each flow keeps an image of them as it stores them.
    bool keep_head_bytes = false;
    int console_write_errno = 0;     // errno of the first failed console write; 0 while none failed
    uint64_t flow_counter = 0;       // flows created; the next flow's id
    uint64_t packet_time = 0;        // creation clock for the flow files' age
    // Segments the decoders handed on, including those of other shards'
    // connections: the clock that places every flow's end.
    uint64_t segments_seen = 0;
    file_ring ring;                  // every flow file's descriptor; its budget is max_fds
    flow_table flow_map;             // every open flow; the demultiplexer owns them
    bool start_new_connections = false;  // false while reading a -R input
    int max_desired_fds = 0;         // -f, 0 for none
    drop_counters drops;             // segments not stored, by reason
    flow_context context{ring, drops, settings, output_directory, fanout_directories,
                         keep_head_bytes, console_write_errno};  // what every flow is made with
    // Told of every flow's end; left empty, ended flows are only freed.
    flow_end_handler end_handler;

    unsigned get_max_fds();
    tcpip *find_tcpip(const flow_addr &key);
    // The flow leaves the table: its end is made now or, with writer
    // threads and when it touches no other flow, once its writes are done.
    void remove_flow(const flow_addr &key, end_cause cause = end_cause::segment);
    // Ends the ended flows whose writes are done, oldest first, and more
    // until at most `most_waiting` remain.
    void settle_ending_flows(size_t most_waiting);
    size_t ending_flows_waiting() const { return ending_flows.size(); }
    // The input has nothing to hand over for now: every queued write
    // reaches its file and every ended flow gets its record, so that a
    // quiet pipe or interface leaves nothing waiting in memory.
    void input_waits();
    static constexpr size_t max_ending_flows = 1024;  // ended flows waiting for their writes
    // Ends every remaining flow, in the order the flows were created.
    void flow_map_clear();
    void close_tcpip(tcpip *tcp) {
        if (tcp->output) ring.close(tcp->output->file);
    }
    void close_all() { ring.close_all(); }
    // Returns once the flow's queued writes have reached its file, so that
    // it can be read back (the flow's own end waits for them by itself).
    void wait_written(const tcpip *tcp) {
        if (tcp->output) ring.wait_written(tcp->output->file);
    }
    uint64_t write_failures() const { return ring.write_failures(); }

    // The flow file of the open flow on key, its writes finished; empty
    // when no open flow on key has created one.
    std::string written_file_of(const flow_addr &key);
    bool has_open_flow(const flow_addr &key) { return find_tcpip(key) != nullptr; }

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

    // A decoded segment, as the decoders hand it on.
    void take_segment(const tcp_segment &segment) override;
    // A segment of a connection another shard keeps, at capture time `time`:
    // it still counts, and still ends the flows it finds idle, as it
    // would in a single run.
    void pass_other_segment(const capture_time &time);
    void process_tcp(const capture_time &time, const uint8_t *data, uint32_t length,
                     const ipaddr &src, const ipaddr &dst, int32_t vlan, uint16_t family);

private:
    tcpdemux(const tcpdemux &) = delete;
    tcpdemux &operator=(const tcpdemux &) = delete;

    // A flow's end: its file closed and whole, the handler told, the flow
    // freed. In the order of the ends.
    void end_flow(tcpip *tcp, bool was_queued);
    // Out of the table, the idle list and the ring, its end stamped.
    void leave_table(tcpip *tcp, end_cause cause);
    bool end_can_wait(tcpip &flow);
    // Hands the end to a writer thread when the handler prepares it so;
    // false when it must be made here.
    bool end_on_writer(tcpip *tcp);
    // Runs the parts of the records that writer threads made and that wait
    // in end order, without ending any flow: the writers' waits call it.
    void serve_ending_flows();
    // The head of ending_flows is a writer's end: its parts are run, and
    // it is freed once they all have; false while it is not done yet.
    bool deliver_head_end(bool wait);

    class end_job;
    struct ending_flow {
        tcpip *tcp;                    // owned
        std::unique_ptr<end_job> job;  // its end's work on a writer thread, or null
    };

    uint8_t strip_buffer[65536];  // scratch copy of a payload for -s
    std::deque<ending_flow> ending_flows;  // ended, out of flow_map, ends not yet made
    // What the writers' ends behind the first may hold of their records'
    // parts: about 8 MB of carved messages.
    static constexpr size_t most_shared_end_parts = 8192;
    delivery_budget end_parts_budget{most_shared_end_parts};
    // Where the ends handed to writers stand in their writer's queue, by
    // flow key, until their records are written: the other direction's end
    // waits for them.
    std::unordered_map<flow_addr, writer_ticket, flow_addr_hash, flow_addr_key_eq> writer_ends;
    tcpip *least_recent = nullptr;  // head of the list by latest segment (-I)
    tcpip *most_recent = nullptr;   // its tail
};
