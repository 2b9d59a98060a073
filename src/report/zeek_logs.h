// --zeek-logs DIR: conn.log, http.log, ssl.log and files.log in a directory
// opened once, as the output directory is (made when missing, never
// through a symbolic link, every file opened under its descriptor). A
// shard writes its own files, named for it ("conn.shard-2-of-8.log"), with
// each line's place among a single run's ends as a last field, which
// --merge sorts by and leaves out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output/output_directory.h"
#include "report/zeek_log.h"

enum class zeek_log_kind : uint8_t { conn, http, ssl, files };
constexpr size_t zeek_log_kinds = 4;
// "conn", "http", "ssl", "files": the #path and the file's first name.
const char *zeek_log_name(zeek_log_kind kind);
// The file of a log: "conn.log", or a shard's "conn.shard-2-of-8.log".
std::string zeek_log_file_name(zeek_log_kind kind, const std::string &shard_suffix);
// The extra field of a shard's lines.
extern const char zeek_end_order_field[];

class zeek_logs {
public:
    // json: Zeek's JSON form. shard_suffix: "shard-K-of-N", empty for a
    // whole run. False after open_failure() names the directory or file.
    bool open(const std::string &directory_path, bool json, const std::string &shard_suffix);
    const std::string &open_failure() const { return failure; }
    // A shard's lines carry their place: the record's end stamp, as text.
    void set_end_order(const std::string &end_order) { line_end_order = end_order; }
    void write(zeek_log_kind kind, std::vector<zeek_value> values);
    // Closes every log; false after the message of each that failed.
    bool close();

private:
    output_directory directory;
    std::vector<std::unique_ptr<zeek_log>> logs;  // by zeek_log_kind
    std::vector<std::vector<zeek_field>> fields;  // each log's, a shard's with its end order
    bool shard = false;
    std::string line_end_order;
    std::string failure;
};
