// One direction of one TCP connection being reassembled: its payload stored
// into the flow file at the offset its sequence number gives, or printed to
// the console, and the output state that the flow's end reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decode/drop_counters.h"
#include "flow/flow.h"
#include "flow/flow_settings.h"
#include "flow/overlap_evidence.h"
#include "flow/stream_coverage.h"
#include "output/file_ring.h"

struct context_md5_t;
class writer_job;

// What a flow keeps once it has output: its file's name and descriptor,
// where its stream stands in the file, and its digest.
struct flow_output {
    std::string flow_pathname;        // made by path() on first use; empty when file output is disabled
    flow_file file;                   // its descriptor, as the demultiplexer's ring keeps it
    uint64_t pos_min = 0;             // lowest offset stored
    uint64_t bytes_processed = 0;     // payload bytes accepted (stored or printed)
    uint64_t out_of_order_count = 0;  // repositionings before a write
    context_md5_t *md5 = nullptr;     // running digest; owned; fed by the flow's writer
    // The positions widened to 64 bits, so a flow longer than 4 GiB
    // continues its file instead of wrapping onto its beginning.
    uint64_t stream_end = 0;       // file position just past the last stored segment; kept across close
    uint64_t file_extent = 0;      // highest file position written: the file's size as this flow made it
    bool digest_ended = false;     // a write out of order: md5 no longer stands for the file
    bool head_image_lost = false;  // it could not be allocated: the file is read instead
    stream_coverage coverage;      // what of the file the capture supplied
    std::unique_ptr<overlap_state> overlap;  // made by the flow's first segment over stored bytes
    write_history history;                   // the latest writes, which tell an earlier copy's segment
    // A flow whose writes were out of order, or whose SHA-1 or SHA-256 is
    // asked for, has its file read back at its end, on its writer, behind
    // its last write: the digests of the file as it stands; empty when it
    // was not, or could not be, read.
    std::unique_ptr<writer_job> read_back;
    digest_texts read_back_digests;
    // With keep_head_bytes: what the file's first bytes are, as the stored
    // segments made them, so that a flow whose file cannot start a message
    // need not wait for its writes when it ends, nor have its file read to
    // tell. Made by the first segment stored there; none reads as zeros.
    std::unique_ptr<uint8_t[]> head_image;
    static constexpr size_t head_image_bytes = 64;  // what the stages after the table look at first

    flow_output() {}
    ~flow_output();

    // Every write reached the file, so its first bytes are the image's:
    // once its writes are done, most flows are judged without reading
    // their file again.
    bool head_image_is_exact() const;
    // Whether the digest stands for the file: every write in order, none
    // lost.
    bool digest_is_whole() const;
    // The digests the record gives: the running MD5 while it stands for
    // the file, else what was read back; empty for none.
    digest_texts digests_of_file() const;

private:
    flow_output(const flow_output &) = delete;
    flow_output &operator=(const flow_output &) = delete;
};

// What every flow of the table shares, owned by the demultiplexer.
struct flow_context {
    file_ring &ring;       // every flow file's descriptor
    drop_counters &drops;  // segments not stored, by reason
    const flow_settings &settings;
    const std::string &output_directory;
    const unsigned &fanout_directories;  // subdirectories the flow files are spread over; 0 for none
    const bool &keep_head_bytes;         // stages after the table read the files' first bytes
    int &console_write_errno;            // the console's first failure, for the end of the run
};

class tcpip {
public:
    enum dir_t : uint8_t {
        unknown = 0,  // no handshake seen
        dir_sc = 1,   // server to client: a SYN/ACK opened this direction
        dir_cs = 2,   // client to server: a SYN opened it
    };

    tcpip(const flow_context &context_, const flow &flow_, tcp_seq isn_);
    // Frees; the end itself is the demultiplexer's step (tcpdemux::end_flow).
    ~tcpip() = default;

    const flow_context &context;
    flow myflow;
    tcp_seq isn;  // sequence number stored at file offset 0
    dir_t dir = unknown;
    bool finished = false;  // the byte limit was reached; refuse further segments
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
    void store_packet(const uint8_t *data, uint32_t length, uint32_t seq, int syn_set,
                      const segment_origin &origin = segment_origin());
    // The stream goes on to the end of the segment at seq of length bytes
    // (a FIN's position, or a cut segment's claimed end): what was not
    // stored before it is a hole.
    void note_stream_end(uint32_t seq, uint32_t length, int syn_set);
    // The segment at seq lost uncaptured_bytes past its captured length to
    // the snapshot length.
    void note_truncated(uint32_t seq, uint32_t captured_length, uint32_t uncaptured_bytes, int syn_set);
    void print_packet(const uint8_t *data, uint32_t length);
    // Console mode stores nothing, but the position a printed segment
    // reached still tells a new connection on the key from more of this one.
    void note_printed_position(uint32_t seq, uint32_t length, int syn_set);
    // The segment's offset from the ISN, adopting a new ISN for a SYN.
    uint32_t segment_offset(uint32_t seq, int syn_set);
    // Opens (or reopens) its file through the ring; false when it cannot.
    bool open_file();
    void close_file();
    // At the flow's end, its file closed: a file whose running digest ended,
    // or whose other digests are asked for, is read back for them, by its
    // writer once its writes are done (at once without writers).
    void read_back_digest();
    void note_head_bytes(const uint8_t *data, uint32_t length, uint64_t file_position);

private:
    tcpip(const tcpip &) = delete;
    tcpip &operator=(const tcpip &) = delete;
};
