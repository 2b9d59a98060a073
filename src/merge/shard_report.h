// One shard's report, read back for the merge with expat: the text of each
// record as the shard wrote it (less its end_order line) with its place
// among a single run's ends, and the facts the shards must agree on.
// Only what brisand writes is taken; anything else is refused with the
// report's name, the line and the reason.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/shard_summary.h"
#include "report/xml.h"
#include "shard/shard_settings.h"

// A record's place among the ends of a single run: compared field by field.
struct end_order_key {
    uint64_t at_segment = 0;
    uint8_t cause_rank = 0;  // end_cause's value
    uint64_t flow_segment = 0;
    bool operator<(const end_order_key &other) const;
};

struct shard_report_facts {
    std::string program;  // creator/program
    std::string version;  // creator/version
    std::string head;     // the text between the root's start tag and the first record
    bool has_summary = false;
    shard_summary summary;
    std::vector<std::pair<std::string, uint64_t>> drops;  // reason and count, as written
    bool has_rusage = false;
    rusage_figures rusage;
    uint64_t records = 0;
};

class shard_report {
public:
    shard_report() = default;
    ~shard_report();

    // Maps the file and starts its parser; false with the reason.
    bool open(const std::string &path, std::string *error);

    enum class step { record, end, failed };
    // Reads on to the next record, or to the end of the report (the facts
    // are then whole); failed with the reason, naming the file.
    step advance(std::string *error);
    const std::string &record_text() const { return text; }
    const end_order_key &record_key() const { return key; }
    const shard_report_facts &facts() const { return read; }
    const std::string &path() const { return file_path; }
    // Lets the file and the parser go; the facts stay.
    void close();

    // For expat's callbacks.
    void element_starts(const char *name, const char **attributes);
    void element_ends(const char *name);
    void characters(const char *data, int length);
    void doctype_starts();

private:
    shard_report(const shard_report &) = delete;
    shard_report &operator=(const shard_report &) = delete;

    void refuse(const std::string &reason);
    size_t position() const;  // of the current event, in the file
    void release_pages_before(size_t offset);
    size_t line_start(size_t at) const;
    void start_record();
    void finish_record();
    void take_end_order(const char **attributes);
    void take_shard(const char **attributes);
    void take_drop(const char **attributes);
    void take_text_element(const std::string &name);

    std::string file_path;
    const char *bytes = nullptr;  // the mapped file
    size_t size = 0;
    size_t fed = 0;       // bytes handed to the parser
    size_t released = 0;  // pages below this were given back
    XML_Parser parser = nullptr;
    bool suspended = false;        // stopped after a record, to be resumed
    bool parser_finished = false;  // the last piece was handed over
    bool head_taken = false;
    bool drops_seen = false;  // records come before the drops
    bool record_ready = false;
    std::string failure;  // the first refusal
    std::vector<std::string> open_elements;
    std::string element_text;  // of a text-only element being read
    size_t head_begin = 0;     // after the root's start tag
    size_t record_begin = 0, cut_begin = 0, cut_end = 0;
    bool has_end_order = false;
    end_order_key key;
    std::string text;  // the latest record
    shard_report_facts read;
};
