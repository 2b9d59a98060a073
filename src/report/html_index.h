// The HTML index of a run (--html): one self-contained page, made at the
// end of the run from the same flow records as the reports: a summary, a
// timeline of the connections, the top talkers and ports, a table of the
// flows and one of the carved objects, each linking to its file by a
// relative path. No network, no external script or font.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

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
};
constexpr size_t flow_outcome_count = 4;
const char *flow_outcome_name(flow_outcome outcome);
flow_outcome outcome_of(const flow_record &record);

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
    void add_split(const std::vector<object_entry> &entries) override;
    void add_message(const carved_message &message) override;
    void end_carving(const http_carving &carving) override;
    void add_h2(const h2_carving &carving) override;
    // The flow's row, but for what its carvings tell.
    void add_tls(const flow_record &record) override;
    void finish() override;
    // Writes the page in one go and closes it; false with the reason.
    bool write(const html_run_summary &summary, std::string *error);

    // Up to 50,000 of these are kept, made on the reading thread as each
    // flow ends: text that can be made when the page is written (the
    // addresses, the links) is made then.
    struct flow_row {
        ipaddr src, dst;
        uint16_t family = 0;
        char md5[33] = "";
        std::string file_name, tls_file_name;  // in their directories; empty when there is no file to link
        uint32_t directory = 0, tls_directory = 0;  // their indexes in file_directories
        std::string http;
        std::string tls;  // the TLS facts in a few words
        uint16_t sport = 0, dport = 0;
        uint64_t size = 0, packets = 0;
        struct timeval start {}, end {};
        flow_outcome outcome = flow_outcome::open;
        bool damaged = false;  // the capture or the run lost some of it
    };
    // Thousands of these are kept: what can be made again when the page is
    // written (the link) is not, and names of the program's own are
    // pointers to them.
    struct object_row {
        std::string file_name;   // within its directory
        uint32_t directory = 0;  // its index in file_directories
        char md5[33] = "";
        std::string request;
        const char *role = "", *decoding = "", *outcome = "";
        bool linked = false;  // its file was made: the name links to it
        unsigned status = 0;
        uint64_t size = 0;
    };
    struct span {
        int64_t start_us, end_us;
        flow_outcome outcome;
    };
    struct tally {
        uint64_t bytes = 0, flows = 0;
    };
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
    std::vector<flow_row> rows;         // every flow while there are at most full_table_rows
    std::vector<flow_row> damaged;      // past that: the first damaged ones
    bool bounded = false;               // past full_table_rows: rows holds the largest only
    uint64_t flows = 0, bytes = 0;
    std::vector<span> spans;            // every flow's time, for the timeline
    std::map<address_key, tally> talkers;  // by source address
    std::map<unsigned, tally> ports;       // by the lower port of each flow
    std::deque<object_row> objects;     // at most full_table_rows; no doubling of a vector's capacity
    std::vector<std::string> file_directories;  // each ending in '/', or empty
    // The link to the file name in directory number directory (of
    // file_directories); each directory's own link is made once, by
    // make_directory_links when the page is written.
    std::string link_in(uint32_t directory, const std::string &name) const;
    void make_directory_links();
    // The links of a flow's file and of its -TLS file; empty without one.
    std::string link_of(const flow_row &row) const;
    std::string tls_link_of(const flow_row &row) const;
    uint64_t object_count = 0;
    std::map<std::string, uint64_t> objects_by_role;
    tls_tally tls_counts;

private:
    // What the flow being added has shown so far.
    struct flow_in_progress {
        flow_row row;
        bool fin = false, rst = false;
        bool damaged = false;           // a walk or a body lost bytes
        std::string first_message;      // of the first carving with messages
        uint64_t carving_messages = 0;  // of the carving being handed over
        uint64_t first_carving_messages = 0;
        std::string first_stream;       // of the first HTTP/2 direction with streams
        uint64_t first_streams = 0;
    };
    // What an object's row takes from its message or stream.
    struct object_facts {
        std::string request;
        unsigned status = 0;
        const char *decoding = nullptr;  // null when none was tried
        const char *damage = nullptr;    // how its body ended, when not whole
    };
    void add_object_row(const carved_object &object, const object_facts &facts);
    // A row of the file at path, counted by role; false past the table's bound.
    bool start_object_row(const std::string &path, const char *role, object_row *row);
    // The number of path's directory in file_directories; its name goes to name.
    uint32_t directory_number(const std::string &path, std::string *name);
    void keep_row(flow_row row);
    void count_tls(const tls_facts &tls);
    html_index(const html_index &) = delete;
    html_index &operator=(const html_index &) = delete;
    flow_in_progress current;
    std::map<std::string, uint32_t> directory_numbers;  // of file_directories
    uint32_t last_directory = 0;                        // the one the last path lay in
    bool last_directory_known = false;
    std::string page_path;
    std::string page_dir;  // absolute
    std::string cwd;       // the current directory, asked once
    int fd = -1;           // the page's file, from open() to write()
    std::vector<std::string> directory_links;  // of file_directories, once the page is written
};
