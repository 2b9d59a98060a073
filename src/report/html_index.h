// The HTML index of a run (--html): one self-contained page, made at the
// end of the run from the same flow records as the reports: a summary, a
// timeline of the connections, the top talkers and ports, a table of the
// flows and one of the carved objects, each linking to its file by a
// relative path. No network, no external script or font.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "base/flat_hash_table.h"
#include "base/name_counts.h"
#include "base/paged_array.h"
#include "decode/drop_counters.h"
#include "report/flow_record.h"
#include "report/record_writer.h"

// What the end of the run knows, for the page's summary.
struct html_run_summary {
    std::vector<std::string> inputs;
    uint64_t packets = 0;
    drop_counters drops;
    std::string shard;                  // "2 of 8" for a shard's page; empty otherwise
    std::vector<std::string> warnings;  // as the run said them
    int status = 0;                     // the exit status as far as known
};

// How a flow ended, as the timeline colours it.
enum class flow_outcome : uint8_t {
    complete,  // its FIN was seen
    reset,     // a RST was seen
    cut,       // the capture lost part of it (no FIN): holes, a body cut short, lost writes
    open,      // still open when the run ended (or idle), nothing known lost
    damaged,   // its file has holes or segments the snapshot length cut, however it ended
};
constexpr size_t flow_outcome_count = 5;
const char *flow_outcome_name(flow_outcome outcome);
flow_outcome outcome_of(const flow_record &record);

// Bytes and flows of one source address, or of one port.
struct html_tally {
    uint64_t bytes = 0, flows = 0;
    void count(uint64_t flow_bytes) {
        bytes += flow_bytes;
        flows++;
    }
};

// Takes each record as the reports' writers do, part by part
// (record_writer): a message's objects join the table as it is handed over,
// the flow's row at finish(); it keeps only what its bounded tables hold.
class html_index : public record_writer {
public:
    // Above this many flows (or objects) the table shows the largest and
    // the damaged ones, and says how many more the reports hold.
    static constexpr size_t full_table_rows = 50000;
    static constexpr size_t bounded_table_rows = 2000;  // each of largest and damaged

    explicit html_index(const std::string &page_path);
    ~html_index();

    // Opens (and empties) the page's file at the start of the run, as the
    // reports are opened, so that a path that cannot be written is known
    // before the run; false with the reason naming the path.
    bool open(std::string *error);
    // The relative link from the page to the file at path.
    std::string link_to(const std::string &path) const;
    // A whole record at once, through the calls below.
    void add(const flow_record &record);
    void add(const record_part &part) override { write_each_part(*this, part); }
    void write(const split_part &part);
    void write(const message_part &part);
    void write(const carving_part &part);
    void write(const h2_stream_part &part);
    void write(const h2_part &part);
    void write(const ftp_part &part);
    void write(const smb_part &part);
    void write(const facts_part &part);
    void write(const mail_part &part);
    void write(const findings_part &part);
    // The flow's row, but for what its carvings tell.
    void write(const tls_part &part);
    void finish() override;
    // Writes the page in one go and closes it; false with the reason.
    bool write(const html_run_summary &summary, std::string *error);

    // A flow row's texts, one after the other from its texts pointer.
    enum flow_text : size_t {
        file_name_text,      // the flow file's name in its directory; empty when there is no file to link
        tls_file_name_text,  // the -TLS file's, the same way
        http_text,           // the first HTTP message or stream, and how many follow
        tls_text,            // the TLS facts in a few words
        findings_text,       // what the hash lists and rules found in its file, in a few words
        flow_text_count
    };
    // Up to 50,000 of these are kept, made on the reading thread as each
    // flow ends: text that can be made when the page is written (the
    // addresses, the links) is made then, and the rest lies in an arena.
    struct flow_row {
        ipaddr src, dst;
        uint16_t family = 0;
        uint16_t sport = 0, dport = 0;
        flow_outcome outcome = flow_outcome::open;
        bool damaged = false;  // the capture or the run lost some of it
        // Its coverage, for the outcome's words.
        uint64_t holes = 0, hole_bytes = 0, truncated_segments = 0;
        char md5[33] = "";
        uint32_t directory = 0, tls_directory = 0;  // of the file and the -TLS file, in file_directories
        const char *texts = nullptr;                // in flow_texts
        uint32_t text_lengths[flow_text_count] = {};
        uint64_t size = 0, packets = 0;
        capture_time start;
        capture_time end;
        std::string_view text(flow_text which) const;
        std::string_view file_name() const { return text(file_name_text); }
        std::string_view tls_file_name() const { return text(tls_file_name_text); }
        std::string_view http() const { return text(http_text); }
        std::string_view tls() const { return text(tls_text); }
        std::string_view findings() const { return text(findings_text); }
    };
    // An object row's texts, one after the other from its texts pointer.
    enum object_text : size_t {
        object_name_text,         // the file's name within its directory
        object_request_text,      // "GET /a" of its message or stream; empty for -AH's files
        object_mime_type_text,    // what its bytes were found to be; empty when not asked or not told
        object_served_name_text,  // the name it was sent under
        object_host_text,         // the host its request went to
        object_sha1_text,         // its digests beside the MD5, those --hash chose
        object_sha256_text,
        object_yara_text,        // the YARA rules it matched, joined by ", "; empty when none or not scanned
        object_hash_lists_text,  // the labels of the hash lists its digest is on, joined by ", "
        object_text_count
    };
    // Thousands of these are kept: what can be made again when the page is
    // written (the link) is not, and names of the program's own are
    // pointers to them.
    struct object_row {
        const char *texts = nullptr;  // in object_texts
        uint32_t text_lengths[object_text_count] = {};
        uint32_t directory = 0;  // its index in file_directories
        char md5[33] = "";
        const char *role = "", *decoding = "", *outcome = "";
        const char *holds = "";  // what an -AH file holds, in words; empty for the others
        bool linked = false;     // its file was made: the name links to it
        bool damaged = false;    // the capture or the run lost some of its bytes
        unsigned status = 0;
        uint64_t size = 0;
        uint64_t holes = 0, hole_bytes = 0, truncated_segments = 0;  // of a damaged object's own bytes
        std::string_view text(object_text which) const;
        std::string_view file_name() const { return text(object_name_text); }
        std::string_view request() const { return text(object_request_text); }
    };
    struct span {
        int64_t start_us, end_us;
        flow_outcome outcome;
    };
    using tally = html_tally;
    struct address_key {
        uint16_t family;
        ipaddr address;
        bool operator<(const address_key &other) const;
    };
    // Flows (directions) that start as a TLS handshake, by what became of
    // their decryption.
    struct tls_tally {
        uint64_t flows = 0, decrypted = 0, keys_missing = 0, no_key_log = 0;
    };

    // What the page is made of, kept within bounds whatever the run's size.
    std::vector<flow_row> rows;     // every flow while there are at most full_table_rows
    std::vector<flow_row> damaged;  // past that: the first damaged ones
    bool bounded = false;           // past full_table_rows: rows holds the largest only
    uint64_t flows = 0, bytes = 0;
    uint64_t damaged_flows = 0;  // those whose rows are marked damaged, shown or not
    uint64_t flows_with_holes_or_cuts = 0, hole_bytes = 0;
    // Every flow's time, for the timeline, and the flows by source and by
    // port: while the table is full, counted from its rows by
    // count_table_rows (when the page is written or the table bounded).
    std::vector<span> spans;
    // By source address: a flow's count is one SipHash under the run's key
    // and no allocation of its own, and 200,000 sources take less memory
    // than a tree of them.
    flat_hash_table<address_key, tally> talkers;
    paged_array<tally, 65536> ports;  // by the lower port of each flow
    void count_table_rows();
    std::vector<object_row> objects;            // at most full_table_rows, their room taken once
    std::vector<std::string> file_directories;  // each ending in '/', or empty
    // A link as the link of its directory and the name to percent-encode
    // after it, or, where no directory's link serves, made whole.
    struct file_link {
        std::string_view directory, name;
        std::string whole;
        bool empty() const { return directory.empty() && name.empty() && whole.empty(); }
    };
    file_link link_parts(uint32_t directory, std::string_view name) const;
    // The link to the file name in directory number directory (of
    // file_directories); each directory's own link is made once, by
    // make_directory_links when the page is written.
    std::string link_in(uint32_t directory, std::string_view name) const;
    void make_directory_links();
    // The links of a flow's file and of its -TLS file; empty without one.
    std::string link_of(const flow_row &row) const;
    std::string tls_link_of(const flow_row &row) const;
    uint64_t object_count = 0;
    uint64_t damaged_objects = 0;  // of object_count
    name_counts objects_by_role;   // the roles are the program's own names
    uint64_t objects_of_role(const char *role) const;
    tls_tally tls_counts;

private:
    // What the flow being added has shown so far; its strings keep their
    // room from flow to flow.
    struct flow_in_progress {
        flow_row row;
        std::string texts[flow_text_count];
        bool fin = false, rst = false;
        bool damaged = false;           // a walk or a body lost bytes
        std::string first_message;      // of the first carving with messages
        uint64_t carving_messages = 0;  // of the carving being handed over
        uint64_t first_carving_messages = 0;
        std::string first_stream;  // of the first HTTP/2 direction with streams
        uint64_t first_streams = 0;
        bool first_streams_counted = false;  // that direction's h2_part has come
        uint64_t talker_hash = 0;  // of its source, past the full table
        bool talker_hashed = false;
        void clear();
    };
    // What an object's row takes from its message or stream.
    struct object_facts {
        std::string_view request, host;
        unsigned status = 0;
        const char *decoding = nullptr;  // null when none was tried
        const char *damage = nullptr;    // how its body ended, when not whole
        bool damage_lost_bytes = false;  // that end lost bytes the sender sent (not a reset, not a cap)
    };
    void add_object_row(const carved_object &object, const object_facts &facts);
    // A row of the object file entry as role, counted by role, its texts
    // kept; false past the table's bound.
    bool start_object_row(const object_entry &entry, const char *role, const object_facts &facts, object_row *row);
    // The number of path's directory in file_directories; the name starts
    // at *name_at.
    uint32_t directory_number(const std::string &path, size_t *name_at);
    // The flow in progress's row, its texts kept in flow_texts.
    flow_row kept_row();
    void keep_row();
    void start_bounded_table();
    // The texts of the rows still kept, into an arena of their own.
    void compact_flow_texts();
    void count_tls(const tls_facts &tls);
    html_index(const html_index &) = delete;
    html_index &operator=(const html_index &) = delete;
    void count_flow(const flow_row &row, uint64_t talker_hash);
    size_t rows_counted = 0;  // of the full table, in spans and the tallies
    flow_in_progress current;
    std::string request_text;  // of the message or stream whose objects are added
    // A row points at its own texts here: 50,000 rows take a few dozen
    // allocations, not one or more a row between the reading thread's own.
    byte_arena flow_texts, object_texts;
    size_t compact_flow_texts_at = 0;  // bytes of flow_texts past which the bounded table compacts them
    std::map<std::string, uint32_t, std::less<>> directory_numbers;  // of file_directories
    uint32_t last_directory = 0;                                     // the one the last path lay in
    bool last_directory_known = false;
    std::string page_path;
    std::string page_dir;                      // absolute
    std::string cwd;                           // the current directory, asked once
    int fd = -1;                               // the page's file, from open() to write()
    std::vector<std::string> directory_links;  // of file_directories, once the page is written
};
