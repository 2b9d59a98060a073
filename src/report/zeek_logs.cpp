#include "report/zeek_logs.h"

#include "report/xml.h"
#include "report/zeek_lines.h"

const char zeek_end_order_field[] = "brisand_end_order";

const char *zeek_log_name(zeek_log_kind kind) {
    switch (kind) {
    case zeek_log_kind::conn: return "conn";
    case zeek_log_kind::http: return "http";
    case zeek_log_kind::ssl: return "ssl";
    case zeek_log_kind::files: return "files";
    }
    return "conn";
}

std::string zeek_log_file_name(zeek_log_kind kind, const std::string &shard_suffix) {
    return std::string(zeek_log_name(kind)) + (shard_suffix.empty() ? "" : "." + shard_suffix) + ".log";
}

namespace {

const std::vector<zeek_field> &standard_fields(zeek_log_kind kind) {
    switch (kind) {
    case zeek_log_kind::conn: return conn_log_fields();
    case zeek_log_kind::http: return http_log_fields();
    case zeek_log_kind::ssl: return ssl_log_fields();
    case zeek_log_kind::files: return files_log_fields();
    }
    return conn_log_fields();
}

}  // namespace

bool zeek_logs::open(const std::string &directory_path, bool json, const std::string &shard_suffix) {
    if (!directory.open(directory_path, true, &failure)) return false;
    // Every log's place before any is opened, which empties it: a refused
    // one leaves the earlier logs as they were.
    for (size_t i = 0; i < zeek_log_kinds; i++) {
        const std::string path = path_in_directory(directory_path, zeek_log_file_name(zeek_log_kind(i), shard_suffix));
        const entry_refusal why = xml::refusal(directory, path);
        if (why == entry_refusal::none) continue;
        failure = path + ": " + entry_refusal_text(why) + "; not used as a Zeek log";
        return false;
    }
    shard = !shard_suffix.empty();
    fields.resize(zeek_log_kinds);
    for (size_t i = 0; i < zeek_log_kinds; i++) {
        const zeek_log_kind kind = zeek_log_kind(i);
        fields[i] = standard_fields(kind);
        if (shard) fields[i].push_back({zeek_end_order_field, zeek_type::string});
        const std::string path = path_in_directory(directory_path, zeek_log_file_name(kind, shard_suffix));
        logs.emplace_back(new zeek_log(directory, path, zeek_log_name(kind), fields[i], json));
        if (!logs.back()->open_failure().empty()) {
            failure = logs.back()->open_failure();
            return false;
        }
    }
    return true;
}

void zeek_logs::write(zeek_log_kind kind, std::vector<zeek_value> values) {
    const size_t index = size_t(kind);
    if (index >= logs.size()) return;
    if (shard) values.push_back(zeek_value::of_text(line_end_order));
    logs[index]->write(values);
}

bool zeek_logs::close() {
    bool whole = true;
    for (std::unique_ptr<zeek_log> &log : logs) whole = log->close() && whole;
    logs.clear();
    return whole;
}
