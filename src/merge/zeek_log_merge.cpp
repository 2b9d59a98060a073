#include "merge/zeek_log_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <tuple>
#include <vector>

#include "base/diagnostics.h"
#include "output/output_directory.h"
#include "report/zeek_log.h"
#include "report/zeek_logs.h"

namespace {

typedef std::tuple<uint64_t, uint64_t, uint64_t> line_order;  // at_segment, cause, flow_segment

// One shard's log, read a line at a time.
struct shard_log {
    std::string path;
    FILE *file = nullptr;
    bool json = false;
    std::string line;  // the current entry, its stamp taken off
    line_order order;
    ~shard_log() {
        if (file) fclose(file);
    }
};

bool read_line(FILE *file, std::string *line) {
    line->clear();
    int c;
    while ((c = getc(file)) != EOF && c != '\n') *line += char(c);
    return c == '\n';
}

bool parse_order(const std::string &text, line_order *order) {
    unsigned long long at = 0, cause = 0, segment = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%llu.%llu.%llu%c", &at, &cause, &segment, &end) != 3) return false;
    *order = line_order(at, cause, segment);
    return true;
}

// The entry less its stamp, which the shard wrote last: a TSV field, or
// the JSON form's last member (its value is brisand's own digits, so the
// member's text is found from the end).
bool take_stamp(shard_log &log, std::string *error) {
    std::string stamp;
    if (log.json) {
        const std::string member = std::string(",\"") + zeek_end_order_field + "\":\"";
        size_t at = log.line.rfind(member);
        if (at == std::string::npos || log.line.size() < at + member.size() + 2) {
            *error = log.path + ": a line without its end stamp";
            return false;
        }
        stamp = log.line.substr(at + member.size(), log.line.size() - at - member.size() - 2);
        log.line.erase(at, log.line.size() - at - 1);
    } else {
        size_t tab = log.line.rfind('\t');
        if (tab == std::string::npos) {
            *error = log.path + ": a line without its end stamp";
            return false;
        }
        stamp = log.line.substr(tab + 1);
        log.line.erase(tab);
    }
    if (parse_order(stamp, &log.order)) return true;
    *error = log.path + ": end stamp '" + stamp + "' is none brisand writes";
    return false;
}

// The next entry, or false at the #close line or the end (a shard killed
// before its end has no #close: its lines so far are merged).
bool next_entry(shard_log &log, bool *ok, std::string *error) {
    if (!read_line(log.file, &log.line)) {
        if (!log.line.empty()) {
            *error = log.path + ": its last line is cut short";
            *ok = false;
        }
        return false;
    }
    if (!log.json && log.line.compare(0, 6, "#close") == 0) {
        if (read_line(log.file, &log.line) || !log.line.empty()) {
            *error = log.path + ": lines after its #close";
            *ok = false;
        }
        return false;
    }
    *ok = take_stamp(log, error);
    return *ok;
}

// The header less the stamp's column; the same in every shard.
bool read_header(shard_log &log, std::string *header, std::string *error) {
    header->clear();
    std::string line;
    for (int i = 0; i < 8; i++) {
        if (!read_line(log.file, &line) || line.empty() || line[0] != '#') {
            *error = log.path + ": not a Zeek log brisand wrote (its header is cut short)";
            return false;
        }
        if (line.compare(0, 8, "#fields\t") == 0 || line.compare(0, 7, "#types\t") == 0) {
            size_t tab = line.rfind('\t');
            if (line.compare(0, 7, "#fields") == 0 && line.substr(tab + 1) != zeek_end_order_field) {
                *error = log.path + ": its fields end without the shard's end stamp";
                return false;
            }
            line.erase(tab);
        }
        if (line.compare(0, 5, "#open") == 0) line = "#open\t" + zeek_clock_text();
        *header += line + "\n";
    }
    return true;
}

bool open_shard_log(const output_directory &directory, const std::string &path, shard_log &log, std::string *error) {
    log.path = path;
    int fd = directory.open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 || !(log.file = fdopen(fd, "r"))) {
        *error = path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    int first = getc(log.file);
    log.json = first == '{' || first == EOF;
    if (first != EOF) ungetc(first, log.file);
    return true;
}

struct later_first {
    const std::vector<std::unique_ptr<shard_log>> *logs;
    bool operator()(size_t a, size_t b) const {
        const line_order &x = (*logs)[a]->order, &y = (*logs)[b]->order;
        return x != y ? y < x : b < a;
    }
};

bool write_text(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The shards' lines in their order, into fd; false with the reason.
bool merge_lines(std::vector<std::unique_ptr<shard_log>> &logs, int fd, const std::string &out_path,
                 std::string *error) {
    std::string header;
    for (size_t k = 0; k < logs.size(); k++) {
        if (logs[k]->json) continue;
        std::string own;
        if (!read_header(*logs[k], &own, error)) return false;
        if (!header.empty() && own.substr(own.find("#fields")) != header.substr(header.find("#fields"))) {
            *error = logs[k]->path + ": its fields are not those of " + logs[0]->path;
            return false;
        }
        if (header.empty()) header = own;
    }
    const bool json = header.empty();
    if (!json && !write_text(fd, header)) return false;
    later_first order{&logs};
    std::priority_queue<size_t, std::vector<size_t>, later_first> heap(order);
    bool ok = true;
    for (size_t k = 0; k < logs.size(); k++)
        if (next_entry(*logs[k], &ok, error)) heap.push(k);
    while (ok && !heap.empty()) {
        size_t k = heap.top();
        heap.pop();
        if (!write_text(fd, logs[k]->line + "\n")) {
            *error = out_path + ": write failed: " + strerror(errno);
            return false;
        }
        if (next_entry(*logs[k], &ok, error)) heap.push(k);
    }
    if (!ok) return false;
    if (!json && !write_text(fd, "#close\t" + zeek_clock_text() + "\n")) {
        *error = out_path + ": write failed: " + strerror(errno);
        return false;
    }
    return true;
}

// Into a temporary beside the log, which *temporary names; false with the
// reason, nothing left behind.
bool merge_one_log(const output_directory &directory, const std::string &path, zeek_log_kind kind, unsigned shards,
                   std::string *temporary_path, std::string *error) {
    std::vector<std::unique_ptr<shard_log>> logs;
    for (unsigned k = 0; k < shards; k++) {
        const std::string suffix = "shard-" + std::to_string(k) + "-of-" + std::to_string(shards);
        logs.emplace_back(new shard_log);
        if (!open_shard_log(directory, path_in_directory(path, zeek_log_file_name(kind, suffix)), *logs.back(), error))
            return false;
    }
    const std::string out_path = path_in_directory(path, zeek_log_file_name(kind, ""));
    const std::string temporary = out_path + ".merging-" + std::to_string(getpid());
    *temporary_path = temporary;
    int fd = directory.open_file(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = temporary + ": " + strerror(errno);
        return false;
    }
    bool whole = merge_lines(logs, fd, out_path, error);
    if (close(fd) != 0 && whole) {
        *error = out_path + ": write failed: " + strerror(errno);
        whole = false;
    }
    if (!whole) directory.remove(temporary);
    return whole;
}

}  // namespace

bool merge_zeek_logs(const std::string &path, unsigned shards) {
    output_directory directory;
    std::string error;
    if (!directory.open(path, false, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    // Every log merged before any takes its place: no merge is half done.
    std::vector<std::string> temporaries;
    bool whole = true;
    for (size_t i = 0; i < zeek_log_kinds && whole; i++) {
        std::string temporary;
        whole = merge_one_log(directory, path, zeek_log_kind(i), shards, &temporary, &error);
        if (whole) temporaries.push_back(temporary);
    }
    for (size_t i = 0; i < temporaries.size() && whole; i++) {
        const std::string out_path = path_in_directory(path, zeek_log_file_name(zeek_log_kind(i), ""));
        if (renameat(directory.descriptor(), directory.relative(temporaries[i]), directory.descriptor(),
                     directory.relative(out_path)) == 0)
            continue;
        error = out_path + ": " + strerror(errno);
        whole = false;
    }
    if (whole) return true;
    for (const std::string &temporary : temporaries) directory.remove(temporary);
    report_failure("%s", error.c_str());
    return false;
}
