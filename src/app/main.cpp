// The run sequence: the settings, checks, the report's opening, every
// input in order, and the end of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/capture_pipeline.h"
#include "app/embedded_key_logs.h"
#include "app/flow_end_steps.h"
#include "app/options.h"
#include "app/report_paths.h"
#include "app/run_lines.h"
#include "base/diagnostics.h"
#include "base/program.h"
#include "base/termination.h"
#include "decode/decap_chain.h"
#include "flow/filename_template.h"
#include "flow/tcpdemux.h"
#include "ftp/ftp_extraction.h"
#include "input/input_loop.h"
#include "merge/report_merge.h"
#include "merge/zeek_log_merge.h"
#include "output/descriptor_budget.h"
#include "output/output_directory.h"
#include "quic/quic_tracker.h"
#include "report/connection_writer.h"
#include "report/flow_record_xml.h"
#include "report/html_index.h"
#include "report/json_lines.h"
#include "report/object_tree_writer.h"
#include "report/range_join_report.h"
#include "report/shard_summary.h"
#include "report/xml.h"
#include "report/zeek_logs.h"
#include "scan/object_scanner.h"
#include "shard/shard_filter.h"
#include "stages/http3_records.h"
#include "stages/quic_records.h"
#include "tls/tls_extraction.h"
#include "tls/tls_key_log.h"
#include "tls/tls_rsa_key_exchange.h"

namespace {

const char *const total_flow_processed = "Total flows processed: %lld";

// Each stage takes its part of the settings; the diagnostic level is the
// one global.
void give_settings(const run_settings &settings, tcpdemux &demux, packet_decoder &decoder) {
    debug_level = settings.debug_level;
    demux.settings = settings.flow;
    demux.output_directory = settings.output.output_directory;
    demux.fanout_directories = settings.output.fanout_directories;
    demux.max_desired_fds = settings.output.descriptor_limit;
    decoder.fragments.memory_cap_bytes = settings.decode.fragment_memory_cap_bytes;
}

// A shard's record stamps its place among the single run's ends. A QUIC
// connection ends after every TCP end the segments so far made (a record
// is written once those are), and after every flow at the run's end:
// its own first and latest segments are set past any segment's number.
void place_among_flow_ends(flow &named, uint64_t segments_seen) {
    constexpr uint64_t after_every_segment = uint64_t(1) << 62;
    named.end_segment = segments_seen;
    if (named.ended_by == end_cause::idle) named.ended_by = end_cause::segment;
    named.first_segment = named.last_segment = after_every_segment + named.id;
}

// The QUIC stage's part: stream files are named as flow files are.
quic_settings quic_settings_of(const run_settings &settings) {
    quic_settings quic;
    quic.files = settings.flow.output_enabled && !settings.flow.console.enabled;
    quic.filename_template = settings.flow.filename_template;
    quic.output_directory = settings.output.output_directory;
    quic.fanout_directories = settings.output.fanout_directories;
    quic.idle_timeout_seconds = settings.flow.idle_timeout_seconds;
    quic.digest_kinds = settings.flow.md5 ? settings.flow.digests : 0;
    return quic;
}

// An ended QUIC connection's record goes to the reports once every TCP
// flow end before it is written, so no record's parts are cut into; with
// --shard, the connection is this shard's by its first address pair, by
// the hash that places TCP connections.
void wire_quic(quic_tracker &quic, const run_settings &settings, tcpdemux &demux, quic_record_reports reports) {
    quic.community_id_seed = settings.report.community_id_seed;
    reports.with_end_order = settings.shard.enabled();
    // With -AO, an HTTP/3 connection's objects and facts follow its streams.
    if (settings.http.carve_messages) {
        const http_settings http = settings.http;
        reports.more_parts = [&demux, http](const quic_connection_facts &facts,
                                            const std::vector<record_writer *> &writers) {
            if (negotiated_http3(facts)) add_http3_parts(carve_quic_http3(demux.ring, http, facts), writers);
        };
    }
    quic.connection_ended = [&demux, reports](quic_connection_facts &&facts) {
        demux.ends.settle(0);
        place_among_flow_ends(facts.named, demux.segments_seen);
        write_quic_record(facts, reports);
    };
    if (!settings.shard.enabled()) return;
    const shard_settings shard = settings.shard;
    quic.in_this_shard = [shard](const flow_addr &key) {
        return connection_hash(key.src, key.sport, key.dst, key.dport, key.family) % shard.count == shard.index;
    };
}

// The report's path names a file of the output directory itself, which
// the run opens anyway.
bool report_in_output_directory(const std::string &report_path, const std::string &outdir) {
    const std::string prefix = path_in_directory(outdir, "");
    return report_path.compare(0, prefix.size(), prefix) == 0 &&
           report_path.find('/', prefix.size()) == std::string::npos;
}

// The shards of one run write into one directory together (each its own
// connections' files and its own report), so they share its lock; a run
// that is not a shard, or a second copy of one shard, is kept out.
bool lock_directory(const run_settings &settings, output_directory &outdir, std::string *error) {
    if (!settings.shard.enabled()) return outdir.lock(error);
    const std::string kin = "-of-" + std::to_string(settings.shard.count);
    return outdir.lock_with_fellows("shard-" + std::to_string(settings.shard.index) + kin, kin, error);
}

// The directories the run writes into, each opened once, before anything
// is written: the output directory (made when missing, then locked for the
// run) and the report's when -X puts it elsewhere. False after the message.
bool open_directories(const run_settings &settings, output_directory &outdir, output_directory &report_elsewhere,
                      const output_directory **report_directory) {
    const std::string &outdir_path = settings.output.output_directory;
    std::string error;
    const bool elsewhere = !report_in_output_directory(settings.report_path, outdir_path);
    if (elsewhere && !report_elsewhere.open(directory_of(settings.report_path), false, &error)) {
        report_failure("%s: %s", settings.report_path.c_str(),
                       report_elsewhere.open_errno == ELOOP ? "its directory is a symbolic link; not used as the report"
                                                            : strerror(report_elsewhere.open_errno));
        return false;
    }
    *report_directory = elsewhere ? &report_elsewhere : &outdir;
    // Before the output directory is made: a refused report changes nothing.
    if (elsewhere && xml::report_refusal(report_elsewhere, settings.report_path)) return false;
    if (!outdir.open(outdir_path, true, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    if (!elsewhere && xml::report_refusal(outdir, settings.report_path)) return false;
    if (!lock_directory(settings, outdir, &error) || !outdir.make_fanout(settings.output.fanout_directories, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    return true;
}

// Every named input must be readable before anything is written, so that a
// mistyped path or a directory given as a capture changes nothing. The text
// is the capture reader's own for a file it cannot open.
bool check_inputs_readable(const input_settings &settings, std::string *error) {
    std::vector<std::string> inputs(settings.capture_files);
    inputs.insert(inputs.end(), settings.finishing_files.begin(), settings.finishing_files.end());
    for (const std::string &input : inputs) {
        if (input == "-") continue;
        int fd = open(input.c_str(), O_RDONLY);
        int open_errno = errno;
        struct stat sbuf;
        bool is_directory = fd >= 0 && fstat(fd, &sbuf) == 0 && S_ISDIR(sbuf.st_mode);
        if (fd >= 0) close(fd);
        if (fd < 0 || is_directory) {
            *error = input + ": " + strerror(fd < 0 ? open_errno : EISDIR);
            return false;
        }
    }
    return true;
}

// Null, after the message, when the report cannot be opened.
xml *open_report(const output_directory &directory, const std::string &reportfilename,
                 const std::string &command_line) {
    xml *xreport = new xml(directory, reportfilename, false);
    if (!xreport->open_failure().empty()) {
        report_failure("%s", xreport->open_failure().c_str());
        delete xreport;
        return nullptr;
    }
    xreport->push("evxml", "xmloutputversion='1.0'");
    xreport->push("metadata", "\n  xmlns='http://brisand.invalid/ns/evxml' "
                              "\n  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                              "\n  xmlns:dc='http://purl.org/dc/elements/1.1/'");
    xreport->xmlout("dc:type", "Feature Extraction", "", false);
    xreport->pop();
    xreport->add_EVXML_creator("BRISAND", PROGRAM_VERSION, "", command_line);
    xreport->push("configuration", "");
    xreport->pop();
    return xreport;
}

// Every input in the order it is read: -r files, then -R files; with none,
// a live interface.
void plan_inputs(capture_inputs &inputs, const input_settings &settings) {
    if (settings.capture_files.empty() && settings.finishing_files.empty())
        inputs.add_device(settings.device ? settings.device->c_str() : nullptr, settings.promiscuous);
    for (const std::string &file : settings.capture_files) inputs.add_file(file, true);
    for (const std::string &file : settings.finishing_files) inputs.add_file(file, false);
}

// "out already holds 21 flow files and a report of an earlier run ...":
// the run still writes there as always, but its files mix with those.
std::string earlier_run_text(const run_outcome &outcome, const std::string &directory) {
    std::string held = std::to_string(outcome.earlier_run_files) +
                       (outcome.earlier_run_files == 1 ? " file" : " files") +
                       " of an earlier run (flow files and objects)";
    if (outcome.earlier_run_report)
        held = outcome.earlier_run_files ? held + " and its report" : "an earlier run's report";
    return directory + " already holds " + held +
           ": this run writes there as always, and its report names "
           "only its own files";
}

// Counted once the directory is locked and before anything is written or
// the report emptied. Shards share their directory by design, and the
// console writes no files.
void count_earlier_run(const run_settings &settings, const output_directory &outdir,
                       const output_directory &report_directory, run_outcome &outcome) {
    if (settings.shard.enabled() || settings.flow.console.enabled) return;
    outcome.earlier_run_files = outdir.count_files(settings.output.fanout_directories, has_flow_file_name_shape);
    struct stat st;
    outcome.earlier_run_report =
        report_directory.status(settings.report_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Said once the report is open, so a run refused there says only why, and
// written in the report before the first record, so that a reader of a
// report cut short still learns it.
void tell_of_earlier_run(xml &report, const run_outcome &outcome, const run_settings &settings) {
    if (!outcome.earlier_run_files && !outcome.earlier_run_report) return;
    if (debug_level >= diagnostics::warnings)
        debug_real("warning: %s", earlier_run_text(outcome, settings.output.output_directory).c_str());
    report.xmlout("earlier_run", "",
                  "files='" + std::to_string(outcome.earlier_run_files) + "' report='" +
                      (outcome.earlier_run_report ? "yes" : "no") + "'",
                  false);
}

// The inputs in the order they are read, as the run line names them.
// Records are gathered into larger writes only while every input is a
// file: one read from a pipe may block for as long as its writer likes,
// and the records of the flows ended before it must be in the report by
// then.
bool inputs_are_regular_files(const input_settings &settings) {
    if (settings.capture_files.empty() && settings.finishing_files.empty()) return false;
    for (const std::vector<std::string> *names : {&settings.capture_files, &settings.finishing_files}) {
        for (const std::string &name : *names) {
            struct stat about;
            if (name == "-" || stat(name.c_str(), &about) != 0 || !S_ISREG(about.st_mode)) return false;
        }
    }
    return true;
}

std::vector<std::string> input_names(const input_settings &settings) {
    std::vector<std::string> names(settings.capture_files);
    names.insert(names.end(), settings.finishing_files.begin(), settings.finishing_files.end());
    if (names.empty()) names.push_back("interface:" + (settings.device ? *settings.device : std::string()));
    return names;
}

// The warnings of the end of the run, said and kept for the HTML index;
// the exit status they give.
int end_of_run_status(const tcpdemux &demux, const quic_tracker &quic, const object_tree &tree,
                      std::vector<std::string> &warnings) {
    int status = 0;
    if (quic.counts.streams_not_written > 0) {
        debug_real("warning: %llu QUIC stream files could not be written whole",
                   (unsigned long long)quic.counts.streams_not_written);
        warnings.push_back(std::to_string(quic.counts.streams_not_written) +
                           " QUIC stream files could not be written whole");
        status = 1;
    }
    if (tree.not_placed > 0) {
        debug_real("warning: %llu objects could not be placed in the tree by name",
                   (unsigned long long)tree.not_placed);
        warnings.push_back(std::to_string(tree.not_placed) + " objects could not be placed in the tree by name");
        status = 1;
    }
    if (demux.console_write_errno) {
        report_failure("standard output: write failed: %s", strerror(demux.console_write_errno));
        warnings.push_back(std::string("standard output: write failed: ") + strerror(demux.console_write_errno));
        status = 1;
    }
    if (demux.write_failures() > 0) {
        debug_real("warning: %llu writes to flow files failed", (unsigned long long)demux.write_failures());
        warnings.push_back(std::to_string(demux.write_failures()) + " writes to flow files failed");
        status = 1;
    }
    if (demux.ring.objects_not_written > 0) {
        debug_real("warning: %llu objects could not be written whole",
                   (unsigned long long)demux.ring.objects_not_written);
        warnings.push_back(std::to_string(demux.ring.objects_not_written) + " objects could not be written whole");
        status = 1;
    }
    if (demux.ring.files_not_opened() > 0) {
        debug_real("warning: %llu flow files could not be opened", (unsigned long long)demux.ring.files_not_opened());
        warnings.push_back(std::to_string(demux.ring.files_not_opened()) + " flow files could not be opened");
        status = 1;
    }
    return status;
}

// The page is made last but for the JSON run line, once the status is
// known; a page that cannot be written fails the run.
int write_html_index(html_index *html, const run_outcome &outcome, const std::vector<std::string> &warnings, int status,
                     const shard_settings &shard) {
    if (!html) return status;
    html_run_summary summary;
    summary.inputs = outcome.inputs;
    if (shard.enabled()) summary.shard = std::to_string(shard.index) + " of " + std::to_string(shard.count);
    summary.packets = outcome.packets;
    summary.drops = outcome.drops;
    summary.warnings = warnings;
    if (!outcome.inputs_read) summary.warnings.push_back("an input could not be read whole");
    summary.status = status;
    std::string error;
    if (html->write(summary, &error)) return status;
    report_failure("%s", error.c_str());
    return 1;
}

// Shards into one directory write disjoint files only when every name
// tells its connection apart: both addresses and both ports.
void warn_if_shard_names_may_meet(const run_settings &settings) {
    if (!settings.shard.enabled() || !settings.flow.output_enabled || settings.flow.console.enabled) return;
    const std::string &name_template = settings.flow.filename_template;
    for (const char *code : {"%A", "%a", "%B", "%b"})
        if (name_template.find(code) == std::string::npos) {
            debug_real("warning: the file name template %s does not name both addresses and ports: "
                       "shards writing into one directory may write the same file",
                       name_template.c_str());
            return;
        }
}

// A shard's account of itself, after the drops.
void write_shard_account(xml &report, const run_settings &settings, const tcpdemux &demux, const shard_filter &filter,
                         const capture_pipeline &pipeline) {
    if (!settings.shard.enabled()) return;
    if (settings.flow.idle_timeout_seconds > 0 && filter.times_stepped_back)
        debug_real("warning: capture times step back; with -I this shard may end an idle flow "
                   "before a single run would");
    shard_summary summary;
    summary.index = settings.shard.index;
    summary.count = settings.shard.count;
    summary.options = settings.shard_options;
    summary.packets = pipeline.packets_read();
    summary.segments = demux.segments_seen;
    summary.kept_segments = filter.kept_segments;
    summary.other_segments = filter.other_segments;
    write_shard_summary(report, summary);
}

// A capture's keys decrypt the flows that end after them; flows that ended
// before are ciphertext in this run, and the user must hear that the keys
// were there all the same.
void warn_of_keys_that_came_late(const flow_end_steps &end_steps, std::vector<std::string> &warnings) {
    const tls_extraction *tls = end_steps.decryption();
    uint64_t late = tls ? tls->ended_before_their_keys() : 0;
    if (late == 0) return;
    std::string text = std::to_string(late) +
                       " TLS flows ended undecrypted before a capture gave their keys (a decryption secrets "
                       "block after their end, or in a later input); give those keys with --tls-keylog to decrypt "
                       "them";
    if (tls->keyless_flows_unchecked() > 0) text += ", and flows past the first ones without keys were not checked";
    if (debug_level >= diagnostics::warnings) debug_real("warning: %s", text.c_str());
    warnings.push_back(text);
}

// Secrets that open no record of a direction look like a decryption that
// found nothing: the user must hear that the key log does not fit.
void warn_of_wrong_keys(const flow_end_steps &end_steps, std::vector<std::string> &warnings) {
    const tls_extraction *tls = end_steps.decryption();
    const uint64_t wrong = tls ? tls->wrong_keys_directions() : 0;
    if (wrong == 0) return;
    std::string text = std::to_string(wrong) +
                       " TLS flows not decrypted: the key log's secrets for them opened none of their records "
                       "(keys_wrong): ";
    const std::vector<std::string> &named = tls->wrong_keys_examples();
    for (size_t i = 0; i < named.size(); i++) text += (i ? ", " : "") + named[i];
    if (wrong > named.size()) text += " and " + std::to_string(wrong - named.size()) + " more";
    if (debug_level >= diagnostics::warnings) debug_real("warning: %s", text.c_str());
    warnings.push_back(text);
}

// The run's reports, each null when not asked for.
struct run_reports {
    xml *xml_report;
    json_lines *json;
    html_index *html;
    connection_reports *connections;
    zeek_logs *zeek;
};

// What the run's end finishes beside the flows: the QUIC connections still
// open, the ranges of each resource to join, the tree by name.
struct run_finishers {
    quic_tracker &quic;
    range_joins &joins;
    object_tree &tree;
};

// Every flow has ended: the ranges of each resource joined, written in the
// report after the flows' records, kept for the run line, and placed in
// the tree by name.
void join_ranges(range_joins &joins, file_ring &ring, const run_settings &settings, object_tree &tree, xml &report,
                 run_outcome &outcome) {
    if (joins.empty()) return;
    outcome.range_joins = joins.join(ring, settings.http.identify_objects);
    report.inline_elements(range_join_elements(outcome.range_joins));
    if (settings.report.objects_by_name.empty()) return;
    for (const range_join &join : outcome.range_joins)
        if (join.joined)
            tree.place(ring.directory, join.entry.name, join.host, join.served_name, join.entry.type.extension);
}

// Closes every flow and the reports; the exit status of the run. The run
// line comes last, once the XML report's close has told its part.
int finish_run(tcpdemux &demux, packet_decoder &decoder, const capture_pipeline &pipeline, const run_reports &reports,
               run_outcome &outcome, const run_settings &settings, const shard_filter &filter,
               const flow_end_steps &end_steps, const run_finishers &finishers) {
    xml *xreport = reports.xml_report;
    json_lines *json = reports.json;
    html_index *html = reports.html;
    quic_tracker &quic = finishers.quic;
    if (debug_level >= diagnostics::summary) {
        debug_real("Open FDs at end of processing:      %d", int(demux.ring.open_count()));
        debug_real("Flow map size at end of processing: %d", int(demux.flow_map.size()));
    }
    demux.close_all();
    quic.end_all();
    decoder.fragments.drop_all(decoder.drops);
    if (debug_level >= diagnostics::summary) {
        debug_real(total_flow_processed, (long long)demux.flow_counter);
        debug_real("Total packets processed: %lld", (long long)pipeline.packets_read());
    }
    drop_counters drops = decoder.drops;
    drops += demux.drops;
    drops.counts[size_t(drop_reason::udp_not_quic)] += quic.counts.not_quic;
    drops.counts[size_t(drop_reason::quic_no_connection)] += quic.counts.no_connection;
    // Only with QUIC in the capture: the summary lines scripts read stay as they were.
    if (debug_level >= diagnostics::summary && (quic.counts.connections || quic.counts.connections_past_bound))
        debug_real("QUIC connections: %llu (%llu not followed: past the bound of %zu held at once)",
                   (unsigned long long)quic.counts.connections, (unsigned long long)quic.counts.connections_past_bound,
                   quic_max_connections);
    print_drop_counters(drops);
    demux.flow_map_clear();
    // Only now has every flow's end, those made on writer threads too,
    // handed its pieces on: the flows still open end in the clear above.
    join_ranges(finishers.joins, demux.ring, settings, finishers.tree, *xreport, outcome);
    demux.ring.writers.stop();
    if (reports.connections) reports.connections->finish();
    const bool zeek_logs_whole = !reports.zeek || reports.zeek->close();
    const uint64_t unlogged = reports.connections ? reports.connections->unanswered_not_logged : 0;
    write_drop_counters(*xreport, drops);
    write_shard_account(*xreport, settings, demux, filter, pipeline);
    std::vector<std::string> warnings;
    if (outcome.earlier_run_files || outcome.earlier_run_report)
        warnings.push_back(earlier_run_text(outcome, settings.output.output_directory));
    int status = end_of_run_status(demux, quic, finishers.tree, warnings);
    if (unlogged > 0) {
        const std::string text = std::to_string(unlogged) +
                                 " HTTP requests that no response answered have no http.log line: past those "
                                 "kept (the last " +
                                 std::to_string(connection_half::most_kept_requests) +
                                 " of a connection, 64 MiB in all)";
        if (debug_level >= diagnostics::warnings) debug_real("warning: %s", text.c_str());
        warnings.push_back(text);
    }
    warn_of_keys_that_came_late(end_steps, warnings);
    warn_of_wrong_keys(end_steps, warnings);
    xreport->add_rusage();
    xreport->pop();
    if (!xreport->close()) status = 1;
    delete xreport;
    if (!outcome.inputs_read) status = 1;
    outcome.packets = pipeline.packets_read();
    outcome.flows = demux.flow_counter;
    outcome.drops = drops;
    outcome.failed_writes = demux.write_failures();
    outcome.files_not_opened = demux.ring.files_not_opened();
    outcome.objects_not_written = demux.ring.objects_not_written;
    if (!zeek_logs_whole) status = 1;
    status = write_html_index(html, outcome, warnings, status, settings.shard);
    if (!json) return status;
    outcome.status = status;
    json->write_line(json_run_line(outcome));
    return json->close() ? status : 1;
}

// Started with 0, 1 or 2 closed, the first file opened would take that
// number: warnings or console payload would then land inside the report.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) _exit(1);  // nowhere even to say why
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// A file-size limit or a console pipe closed by its reader is a failed
// write with its errno (EFBIG, EPIPE), reported like any other, not a signal
// that kills the run with the report unclosed.
void ignore_write_signals() {
    portable_signal(SIGXFSZ, SIG_IGN);
    portable_signal(SIGPIPE, SIG_IGN);
}

// -D, as tcpdump gives it: a number, the name, the description, the flags.
int list_interfaces() {
    std::vector<capture_device> devices;
    std::string error;
    if (!default_capture_reader().list_devices(&devices, &error)) {
        debug_real("%s", error.c_str());
        return 1;
    }
    if (devices.empty()) {
        debug_real("no interfaces available for capture");
        return 1;
    }
    for (size_t i = 0; i < devices.size(); i++) {
        const capture_device &device = devices[i];
        std::string flags;
        for (auto [on, word] : {std::pair<bool, const char *>{device.up, "Up"},
                                {device.running, "Running"},
                                {device.wireless, "Wireless"},
                                {device.loopback, "Loopback"},
                                {device.connection != nullptr, device.connection}})
            if (on) flags += std::string(flags.empty() ? "" : ", ") + word;
        printf("%zu.%s", i + 1, device.name.c_str());
        if (!device.description.empty()) printf(" (%s)", device.description.c_str());
        if (!flags.empty()) printf(" [%s]", flags.c_str());
        printf("\n");
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

// Shows what the command line asks for instead of a run: false when it
// asks for a run, true with the exit status otherwise.
bool ends_before_run(const command_line &parsed, const std::string &program, int *exit_status) {
    *exit_status = 1;
    switch (parsed.action) {
    case command_line_action::run: return false;
    case command_line_action::show_usage:
        print_usage(parsed.settings, program, stderr);
        *exit_status = 0;
        break;
    case command_line_action::show_help:
        print_usage(parsed.settings, program, stdout);
        *exit_status = fflush(stdout) == 0 ? 0 : 1;
        break;
    case command_line_action::show_version: printf("%s %s\n", PROGRAM_NAME, PROGRAM_VERSION); break;
    case command_line_action::show_version_long:
        printf("%s %s\n", PROGRAM_NAME, PROGRAM_VERSION);
        *exit_status = fflush(stdout) == 0 ? 0 : 1;
        break;
    case command_line_action::list_interfaces: *exit_status = list_interfaces(); break;
    case command_line_action::usage_error: print_help_pointer(); break;
    case command_line_action::refuse: report_failure("%s", parsed.refusal.c_str()); break;
    case command_line_action::merge:
        *exit_status = merge_reports(parsed.settings.merge_output, parsed.settings.merge_inputs);
        if (*exit_status == 0 && !parsed.settings.report.zeek_logs_path.empty() &&
            !merge_zeek_logs(parsed.settings.report.zeek_logs_path, unsigned(parsed.settings.merge_inputs.size())))
            *exit_status = 1;
        break;
    }
    return true;
}

std::string zeek_shard_suffix(const shard_settings &shard) {
    if (!shard.enabled()) return "";
    return "shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

// The Zeek logs' directory and each log in it, as a report's path: a flow
// file's name or a lock file would be written over.
bool zeek_log_paths_usable(const run_settings &settings) {
    const std::string &directory = settings.report.zeek_logs_path;
    if (directory.empty()) return true;
    std::vector<std::string> paths{directory};
    for (size_t i = 0; i < zeek_log_kinds; i++)
        paths.push_back(
            path_in_directory(directory, zeek_log_file_name(zeek_log_kind(i), zeek_shard_suffix(settings.shard))));
    for (const std::string &path : paths) {
        const char *why = report_path_refusal(path, settings);
        if (!why) continue;
        debug_real("%s: %s; not used for the Zeek logs", path.c_str(), why);
        return false;
    }
    return true;
}

// Every report's path, before any is opened: none may be a file of the
// run's own in the output directory. False after the message.
bool report_paths_usable(const run_settings &settings) {
    const struct {
        const std::string &path;
        const char *what;
    } reports[] = {
        {settings.report_path, "the report"},
        {settings.report.json_path, "the JSON report"},
        {settings.report.html_path, "the HTML index"},
        {settings.report.objects_by_name, "the tree of objects by name"},
    };
    for (const auto &report : reports) {
        const char *why = &report.path == &settings.report.objects_by_name ? tree_path_refusal(report.path, settings)
                                                                           : report_path_refusal(report.path, settings);
        if (!why) continue;
        debug_real("%s: %s; not used as %s", report.path.c_str(), why, report.what);
        return false;
    }
    return zeek_log_paths_usable(settings);
}

// Everything that must hold before anything is written: the inputs
// readable and decodable, the key logs read, the report's path usable, the
// output directory there and no other run's (or, for a shard, no other
// run's but its fellow shards'). False after the message.
bool checks_pass(const run_settings &settings, capture_inputs &inputs, tls_key_store &tls_keys, tls_rsa_keys &tls_rsa,
                 output_directory &outdir, output_directory &report_elsewhere,
                 const output_directory **report_directory) {
    std::string error;
    if (!check_inputs_readable(settings.input, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    // Before the inputs are checked: a pipe's embedded keys reach the store
    // while its start is read, and the user's keys must be there first.
    if (!load_tls_key_logs(settings.tls, tls_keys, &error)) {
        if (!error.empty()) report_failure("%s", error.c_str());
        return false;
    }
    if (!load_tls_rsa_keys(settings.tls, tls_rsa, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    plan_inputs(inputs, settings.input);
    if (!inputs.check(decodable_link_type)) return false;
    if (!report_paths_usable(settings)) return false;
    // Before the output directory is made: a refused file changes nothing.
    const std::string &json_path = settings.report.json_path;
    const entry_refusal json_refused = json_path.empty() ? entry_refusal::none : json_lines::refusal(json_path);
    if (json_refused != entry_refusal::none) {
        report_failure("%s: %s; not used as the JSON report", json_path.c_str(), entry_refusal_text(json_refused));
        return false;
    }
    const std::string &html_path = settings.report.html_path;
    const entry_refusal html_refused = html_path.empty() ? entry_refusal::none : xml::refusal(html_path);
    if (html_refused != entry_refusal::none) {
        report_failure("%s: %s; not used as the HTML index", html_path.c_str(), entry_refusal_text(html_refused));
        return false;
    }
    return open_directories(settings, outdir, report_elsewhere, report_directory);
}

// --objects-by-name: the tree opened (made when missing) once the output
// directory is; false after the message of one that cannot be.
bool open_tree(const run_settings &settings, const output_directory &outdir, object_tree &tree,
               std::unique_ptr<object_tree_writer> *writer) {
    const std::string &path = settings.report.objects_by_name;
    if (path.empty()) return true;
    std::string error;
    if (!tree.open(path, &error)) {
        report_failure("%s", error.c_str());
        return false;
    }
    writer->reset(new object_tree_writer(tree, outdir));
    return true;
}

// The JSON Lines report (its start line written), the Zeek logs and the
// HTML index, as asked; false after the message of one that cannot be opened.
bool open_json_and_html(const run_settings &settings, int argc, char **argv, std::unique_ptr<json_lines> *json,
                        std::unique_ptr<zeek_logs> *zeek, std::unique_ptr<html_index> *html) {
    if (!settings.report.json_path.empty()) {
        json->reset(new json_lines(settings.report.json_path));
        if (!(*json)->open_failure().empty()) {
            report_failure("%s", (*json)->open_failure().c_str());
            return false;
        }
        (*json)->write_line(json_start_line(settings, argc, argv));
    }
    if (!settings.report.zeek_logs_path.empty()) {
        zeek->reset(new zeek_logs);
        if (!(*zeek)->open(settings.report.zeek_logs_path, settings.report.zeek_logs_json,
                           zeek_shard_suffix(settings.shard))) {
            report_failure("%s", (*zeek)->open_failure().c_str());
            return false;
        }
    }
    if (!settings.report.html_path.empty()) {
        html->reset(new html_index(settings.report.html_path));
        std::string error;
        if (!(*html)->open(&error)) {
            report_failure("%s", error.c_str());
            return false;
        }
    }
    return true;
}

// Console mode writes no files; its output order is the reading order.
// Every flow's end may read files (the TLS stage reads every TLS flow), so
// the writers leave descriptors for that; with HTTP extraction the writers
// make the flows' ends and carve too.
void start_writer_threads(const run_settings &settings, file_ring &ring) {
    if (settings.flow.console.enabled || !settings.flow.output_enabled) return;
    ring.start_writers(settings.output.writer_threads ? settings.output.writer_threads : default_writer_threads(), true,
                       extracts_http(settings.http) || settings.scan.any());
}

// The hash lists read and the rules compiled before any file is made;
// false after the message naming the file (and line) that failed. The
// digests the lists hold are made of every object and flow file.
bool load_scans(const run_settings &settings, object_scanner &scanner, file_ring &ring, tcpdemux &demux) {
    if (!settings.scan.any()) return true;
    std::vector<std::string> warnings;
    std::string error;
    const bool loaded = scanner.load(settings.scan, &warnings, &error);
    if (debug_level >= diagnostics::warnings)
        for (const std::string &warning : warnings) debug_real("warning: YARA rules: %s", warning.c_str());
    if (!loaded) {
        report_failure("%s", error.c_str());
        return false;
    }
    const uint8_t needed = scanner.digests_needed();
    ring.object_digests |= needed;
    if (needed) {
        demux.settings.md5 = true;
        demux.settings.digests |= needed;
    }
    ring.inspector = &scanner;
    if (debug_level >= diagnostics::verbose)
        debug_real("%llu listed digests, %zu YARA rules", (unsigned long long)scanner.known_digests().digest_count(),
                   scanner.rule_count());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    open_missing_standard_descriptors();
    ignore_write_signals();
    catch_termination_signals();
    // The run's output directory and the ring of files in it, handed to
    // every stage that makes a file; they outlive the demultiplexer.
    output_directory outdir;
    object_scanner scanner;  // before the ring: it outlives the writers, which scan through it
    file_ring ring(outdir);
    tcpdemux demux(ring);
    std::string command_line_text = xml::make_command_line(argc, argv);
    init_debug(argv);

    command_line parsed = parse_command_line(argc, argv);
    int status = 0;
    if (ends_before_run(parsed, program_name(argc, argv), &status)) return status;
    const run_settings &settings = parsed.settings;
    // Without --shard the decoders hand their segments straight on.
    shard_filter filter(demux, settings.shard);
    packet_decoder decoder(settings.shard.enabled() ? static_cast<segment_sink &>(filter) : demux);
    give_settings(settings, demux, decoder);

    ring.max_fds = ring_budget(demux.get_max_fds());
    ring.object_digests = settings.flow.digests;
    // The run's TLS keys: the key logs of the command line, then those the
    // captures carry, added as they are read, before the frames after them,
    // so no option is needed for them. A key given twice keeps the first.
    tls_key_store tls_keys;
    tls_rsa_keys tls_rsa;
    embedded_key_logs capture_keys(tls_keys);
    capture_open_options open_options;
    open_options.zstd_window_max_bytes = settings.input.zstd_window_max_bytes;
    open_options.secrets = &capture_keys;
    capture_inputs inputs(default_capture_reader(), settings.input.filter_expression, open_options);
    output_directory report_elsewhere;
    const output_directory *report_directory = nullptr;
    if (!load_scans(settings, scanner, ring, demux)) return 1;
    if (!checks_pass(settings, inputs, tls_keys, tls_rsa, outdir, report_elsewhere, &report_directory)) return 1;
    object_tree tree;
    std::unique_ptr<object_tree_writer> tree_writer;
    if (!open_tree(settings, outdir, tree, &tree_writer)) return 1;
    warn_if_shard_names_may_meet(settings);
    const http_settings &http = settings.http;
    start_writer_threads(settings, ring);

    run_outcome outcome;
    count_earlier_run(settings, outdir, *report_directory, outcome);
    gettimeofday(&outcome.started, nullptr);
    outcome.inputs = input_names(settings.input);
    // Before the XML report, which opening empties: a JSON path that
    // cannot be opened leaves an earlier report as it was.
    std::unique_ptr<json_lines> json;
    std::unique_ptr<zeek_logs> zeek;
    std::unique_ptr<html_index> html;
    if (!open_json_and_html(settings, argc, argv, &json, &zeek, &html)) return 1;
    xml *xreport = open_report(*report_directory, settings.report_path, command_line_text);
    if (!xreport) return 1;
    tell_of_earlier_run(*xreport, outcome, settings);
    // Before the end steps, whose last ends may still hand it records.
    std::unique_ptr<connection_reports> connections;
    if (json || zeek) {
        connections.reset(new connection_reports(json.get(), zeek.get()));
        connections->with_end_order = settings.shard.enabled();
    }
    flow_end_steps end_steps(demux, xreport, http, &tls_keys, &tls_rsa);
    end_steps.record_end_order = settings.shard.enabled();
    end_steps.set_reports(json.get(), html.get(), settings.report.community_id_seed);
    end_steps.set_connection_reports(connections.get());
    if (tree_writer) end_steps.add_writer(tree_writer.get());
    range_joins joins;
    range_join_writer join_writer(joins);
    // A resource's ranges come by connections that different shards keep:
    // no shard could join them, nor say truly what is missing.
    if (http.carve_messages && !settings.shard.enabled()) end_steps.add_writer(&join_writer);
    if (end_steps.ftp_transfers()) end_steps.ftp_transfers()->settings.keep_password = settings.keep_credentials;
    if (debug_level >= diagnostics::verbose) debug_real("%s version %s ", PROGRAM_NAME, PROGRAM_VERSION);

    quic_tracker quic(quic_settings_of(settings), &outdir, &tls_keys);
    quic_record_reports quic_reports;
    quic_reports.report = xreport;
    quic_reports.json = json.get();
    quic_reports.html = html.get();
    wire_quic(quic, settings, demux, quic_reports);
    decoder.datagrams = &quic;

    capture_pipeline pipeline(decoder, demux, debug_level >= diagnostics::warnings && !settings.flow.console.enabled);
    if (inputs_are_regular_files(settings.input)) {
        const size_t record_batch_bytes = 64 << 10;
        xreport->record_batch_bytes = record_batch_bytes;
        if (json) json->line_batch_bytes = record_batch_bytes;
    }
    pipeline.write_gathered_records = [xreport, &json] {
        xreport->write_gathered_records();
        if (json) json->write_gathered_lines();
    };
    outcome.inputs_read = inputs.process(pipeline);
    run_reports reports{xreport, json.get(), html.get(), connections.get(), zeek.get()};
    return finish_run(demux, decoder, pipeline, reports, outcome, settings, filter, end_steps,
                      run_finishers{quic, joins, tree});
}
