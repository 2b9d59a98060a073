// Zeek's log format, as its ASCII writer gives it: a header of '#' lines
// (separator, set separator, empty and unset field, path, open time, the
// fields and their types), one tab-separated line per entry, and a #close
// line at the end; or its JSON writer's form, one object per line. A log
// that misses its #close was not ended whole, as Zeek's own say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/capture_time.h"
#include "report/json_lines.h"

class output_directory;

enum class zeek_type : uint8_t {
    time,
    string,
    addr,
    port,
    enum_name,
    count,
    interval,
    boolean,
    string_set,
    string_vector
};
// "time", "string", ..., "set[string]", "vector[string]".
const char *zeek_type_name(zeek_type type);

struct zeek_field {
    const char *name;  // Zeek's own, dots kept: "id.orig_h"
    zeek_type type;
};

// One field's value: unset ("-"), or a value of the field's type.
struct zeek_value {
    bool set = false;
    std::string text;                // string, addr, enum
    uint64_t number = 0;             // count, port; 0 or 1 for a bool
    capture_time time;               // time
    uint64_t nanoseconds = 0;        // interval
    std::vector<std::string> items;  // set, vector

    static zeek_value unset() { return zeek_value(); }
    static zeek_value of_text(const std::string &text);
    static zeek_value of_number(uint64_t number);
    static zeek_value of_flag(bool flag);
    static zeek_value of_time(const capture_time &time);
    static zeek_value of_interval(uint64_t nanoseconds);
    static zeek_value of_items(const std::vector<std::string> &items);
    // Unset when text is empty: a fact the wire did not give.
    static zeek_value of_wire_text(const std::string &text);
};

// A string as a TSV field holds it: every byte outside printable ASCII,
// the backslash and (within a set) the set separator as \xHH; the empty
// string as "(empty)"; a value that reads as the unset or empty mark gets
// its first byte escaped, so no string from a capture can pass for either.
std::string zeek_escaped(const std::string &value, bool in_set);
// "1704067200.123456": seconds since the epoch with six decimals.
std::string zeek_time_text(const capture_time &time);
// "0.000368": seconds with six decimals.
std::string zeek_interval_text(uint64_t nanoseconds);

// One entry's line, without its line end; values in the fields' order.
std::string zeek_tsv_line(const std::vector<zeek_field> &fields, const std::vector<zeek_value> &values);
// The same as Zeek's JSON writer gives it: unset fields left out.
std::string zeek_json_line(const std::vector<zeek_field> &fields, const std::vector<zeek_value> &values);
// The header's lines before the first entry, each with its line end.
std::string zeek_header(const std::string &path_name, const std::vector<zeek_field> &fields,
                        const std::string &open_time);
// "2024-01-01-00-00-05": the wall clock now, UTC, as #open and #close give it.
std::string zeek_clock_text();

// One log file: opened as a report file is (a regular file of one name,
// under the directory's descriptor, never through a symbolic link), each
// entry written whole in one write, so a run killed at any moment leaves
// only whole lines.
class zeek_log {
public:
    zeek_log(const output_directory &directory, const std::string &path, const std::string &path_name,
             const std::vector<zeek_field> &fields_, bool json_);
    const std::string &open_failure() const { return file.open_failure(); }
    void write(const std::vector<zeek_value> &values);
    // Writes #close (not in the JSON form) and closes; false after the
    // message naming the file.
    bool close();

private:
    json_lines file;
    const std::vector<zeek_field> &fields;
    bool json;
};
