#include "merge/report_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>

#include "base/diagnostics.h"
#include "decode/drop_counters.h"
#include "merge/shard_report.h"
#include "report/flow_record_xml.h"
#include "report/shard_summary.h"
#include "report/xml.h"
#include "shard/shard_settings.h"

namespace {

typedef std::vector<std::unique_ptr<shard_report>> shard_reports;

bool fail(const std::string &message) {
    report_failure("%s", message.c_str());
    return false;
}

// Reads one report whole: its records in order of their ends, and its facts.
bool read_whole(shard_report &report, std::string *error) {
    end_order_key previous;
    for (bool first = true;; first = false) {
        shard_report::step step = report.advance(error);
        if (step == shard_report::step::end) return true;
        if (step == shard_report::step::failed) return false;
        if (!first && report.record_key() < previous) {
            *error = report.path() + ": records out of the order of their ends";
            return false;
        }
        previous = report.record_key();
    }
}

bool open_all(const std::vector<std::string> &inputs, shard_reports &reports) {
    for (const std::string &input : inputs) {
        reports.emplace_back(new shard_report);
        std::string error;
        if (!reports.back()->open(input, &error)) return fail(error);
    }
    return true;
}

bool drops_by_reason(const shard_report &report, drop_counters *drops) {
    *drops = drop_counters();
    for (const auto &drop : report.facts().drops) {
        size_t i = 0;
        while (i < drop_reason_count && drop.first != drop_reason_name(drop_reason(i))) i++;
        if (i == drop_reason_count)
            return fail(report.path() + ": drop reason '" + drop.first + "' unknown to this brisand");
        drops->counts[i] = drop.second;
    }
    return true;
}

bool same_every_shard_drops(const drop_counters &a, const drop_counters &b) {
    for (size_t i = 0; i < drop_reason_count; i++)
        if (counted_in_every_shard(drop_reason(i)) && a.counts[i] != b.counts[i]) return false;
    return true;
}

// What differs between a report and the first one, or empty.
std::string difference(const shard_report &report, const shard_report &first) {
    const shard_report_facts &a = report.facts(), &b = first.facts();
    if (a.program != b.program || a.version != b.version)
        return "written by " + a.program + " " + a.version + ", " + first.path() + " by " + b.program + " " + b.version;
    const char *what = nullptr;
    if (a.summary.count != b.summary.count) what = "number of shards (n)";
    else if (a.summary.options != b.summary.options) what = "options";
    else if (a.summary.packets != b.summary.packets) what = "packets read";
    else if (a.summary.segments != b.summary.segments) what = "segments read";
    if (!what) return "";
    return std::string("a shard of another run: its ") + what + " differ from " + first.path() + "'s";
}

// Every report agrees with the first, and K covers 0..N-1 once each.
bool shards_agree(const shard_reports &reports) {
    const shard_report &first = *reports[0];
    drop_counters first_drops, drops;
    if (!drops_by_reason(first, &first_drops)) return false;
    uint32_t count = first.facts().summary.count;
    std::vector<const shard_report *> by_index(count, nullptr);
    for (const auto &report : reports) {
        std::string differs = difference(*report, first);
        if (!differs.empty()) return fail(report->path() + ": " + differs);
        if (!drops_by_reason(*report, &drops)) return false;
        if (!same_every_shard_drops(drops, first_drops))
            return fail(report->path() + ": a shard of another run: the drops every shard counts differ from " +
                        first.path() + "'s");
        uint32_t k = report->facts().summary.index;
        if (by_index[k])
            return fail(report->path() + ": shard " + std::to_string(k) + " of " + std::to_string(count) +
                        " again (also " + by_index[k]->path() + ")");
        by_index[k] = report.get();
    }
    for (uint32_t k = 0; k < count; k++)
        if (!by_index[k])
            return fail("shard " + std::to_string(k) + " of " + std::to_string(count) +
                        " is missing: no report of it was given");
    return true;
}

// The every-shard drops once, the others summed.
drop_counters merged_drops(const shard_reports &reports) {
    drop_counters merged, drops;
    drops_by_reason(*reports[0], &merged);
    for (size_t r = 1; r < reports.size(); r++) {
        drops_by_reason(*reports[r], &drops);
        for (size_t i = 0; i < drop_reason_count; i++)
            if (!counted_in_every_shard(drop_reason(i))) merged.counts[i] += drops.counts[i];
    }
    return merged;
}

struct timeval later(const struct timeval &a, const struct timeval &b) {
    return timercmp(&a, &b, <) ? b : a;
}

// CPU time and blocks add up; the shards ran side by side, so peak memory
// and wall-clock time are the largest of one shard's.
rusage_figures merged_rusage(const shard_reports &reports) {
    rusage_figures sum;
    for (const auto &report : reports) {
        const rusage_figures &r = report->facts().rusage;
        timeradd(&sum.utime, &r.utime, &sum.utime);
        timeradd(&sum.stime, &r.stime, &sum.stime);
        sum.clocktime = later(sum.clocktime, r.clocktime);
        if (r.maxrss_kib > sum.maxrss_kib) sum.maxrss_kib = r.maxrss_kib;
        sum.inblock += r.inblock;
        sum.oublock += r.oublock;
    }
    return sum;
}

shard_summary merged_summary(const shard_reports &reports) {
    shard_summary merged = reports[0]->facts().summary;
    merged.merged = uint32_t(reports.size());
    merged.kept_segments = 0;
    for (const auto &report : reports) merged.kept_segments += report->facts().summary.kept_segments;
    merged.other_segments = 0;
    return merged;
}

struct queued_record {
    end_order_key key;
    size_t shard;  // index in the reports, by K
    bool operator>(const queued_record &other) const { return other.key < key; }
};

// Pass two: every shard's records in the order of the ends, each shard's
// own order kept. Two records at one place cannot come from one run.
bool write_records(xml &writer, shard_reports &again) {
    std::priority_queue<queued_record, std::vector<queued_record>, std::greater<queued_record>> next;
    std::string error;
    for (size_t s = 0; s < again.size(); s++) {
        shard_report::step step = again[s]->advance(&error);
        if (step == shard_report::step::failed) return fail(error);
        if (step == shard_report::step::record) next.push({again[s]->record_key(), s});
    }
    while (!next.empty()) {
        queued_record head = next.top();
        next.pop();
        if (!next.empty() && !(head.key < next.top().key))
            return fail(again[head.shard]->path() + " and " + again[next.top().shard]->path() +
                        ": two records at one place in the order of ends: not shards of one run");
        shard_report &report = *again[head.shard];
        writer.puts(report.record_text());
        shard_report::step step = report.advance(&error);
        if (step == shard_report::step::failed) return fail(error);
        if (step == shard_report::step::record) next.push({report.record_key(), head.shard});
    }
    return true;
}

// The reports by K, each read again from its start.
bool reopen_by_index(const shard_reports &reports, shard_reports &again) {
    again.resize(reports.size());
    for (const auto &report : reports) {
        std::unique_ptr<shard_report> fresh(new shard_report);
        std::string error;
        if (!fresh->open(report->path(), &error)) return fail(error);
        again[report->facts().summary.index] = std::move(fresh);
    }
    return true;
}

bool unchanged_since_checked(const shard_reports &reports, const shard_reports &again) {
    for (const auto &report : reports) {
        const shard_report &read_again = *again[report->facts().summary.index];
        if (read_again.facts().records != report->facts().records)
            return fail(report->path() + ": changed while it was merged");
    }
    return true;
}

// The head of shard 0's report: its provenance stands for the run's.
void write_head(xml &writer, const shard_reports &reports) {
    writer.push("evxml", "xmloutputversion='1.0'");
    for (const auto &report : reports)
        if (report->facts().summary.index == 0) writer.puts(report->facts().head);
}

bool write_tail(xml &writer, const shard_reports &reports) {
    write_drop_counters(writer, merged_drops(reports));
    write_shard_summary(writer, merged_summary(reports));
    writer.add_rusage(merged_rusage(reports));
    writer.pop();
    return writer.close();
}

// The merged report must not overwrite a shard's report it reads.
bool output_is_new(const std::string &output, const shard_reports &reports) {
    struct stat out_status, in_status;
    if (stat(output.c_str(), &out_status) != 0) return true;
    for (const auto &report : reports)
        if (stat(report->path().c_str(), &in_status) == 0 && in_status.st_dev == out_status.st_dev &&
            in_status.st_ino == out_status.st_ino)
            return fail(output + ": is one of the shards' reports; the merged report needs a name of its own");
    return true;
}

// Written beside output under a name of its own, and put in place only
// when whole, so a failed merge leaves no half report.
bool write_through_temporary(const std::string &output, const shard_reports &reports) {
    const std::string temporary = output + ".merging-" + std::to_string(getpid());
    xml writer(temporary, false);
    if (!writer.open_failure().empty()) {
        std::string failure = writer.open_failure();
        return fail(output + failure.substr(temporary.size()));
    }
    shard_reports again;
    bool whole = reopen_by_index(reports, again);
    if (whole) {
        write_head(writer, reports);
        whole = write_records(writer, again) && unchanged_since_checked(reports, again);
    }
    whole = write_tail(writer, reports) && whole;
    if (whole && rename(temporary.c_str(), output.c_str()) != 0) {
        fail(output + ": " + strerror(errno));
        whole = false;
    }
    if (!whole) unlink(temporary.c_str());
    return whole;
}

}  // namespace

int merge_reports(const std::string &output, const std::vector<std::string> &inputs) {
    if (inputs.empty()) {
        fail("--merge " + output + ": no shard reports given");
        return 1;
    }
    shard_reports reports;
    if (!open_all(inputs, reports)) return 1;
    for (const auto &report : reports) {
        std::string error;
        if (!read_whole(*report, &error)) {
            fail(error);
            return 1;
        }
        report->close();
    }
    if (!shards_agree(reports) || !output_is_new(output, reports)) return 1;
    if (xml::report_refusal(output)) return 1;
    return write_through_temporary(output, reports) ? 0 : 1;
}
