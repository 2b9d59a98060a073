#include "app/run_lines.h"

#include "base/program.h"
#include "base/resource_use.h"
#include "report/json_text.h"
#include "report/xml.h"

namespace {

json_array text_array(const std::vector<std::string> &items) {
    json_array array;
    for (const std::string &item : items) array.add_text(item);
    return array;
}

std::string now_text() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return rfc3339_time(capture_time_of(now));
}

json_object input_options(const input_settings &input) {
    json_object options;
    options.array("capture_files", text_array(input.capture_files))
        .array("finishing_files", text_array(input.finishing_files));
    if (input.device) options.text("interface", *input.device);
    options.flag("promiscuous", input.promiscuous);
    if (!input.filter_expression.empty()) options.text("filter", input.filter_expression);
    return options;
}

json_object flow_options(const flow_settings &flow) {
    return json_object()
        .text("filename_template", flow.filename_template)
        .number("min_skip_bytes", flow.min_skip_bytes)
        .flag("keep_open_after_fin", flow.keep_open_after_fin)
        .number("max_bytes_per_flow", flow.max_bytes_per_flow)
        .signed_number("idle_timeout_seconds", flow.idle_timeout_seconds)
        .flag("flow_files", flow.output_enabled)
        .flag("md5", flow.md5)
        .text("hash", digest_names(flow.digests))
        .text("overlap", flow.overlap == overlap_policy::first ? "first" : "last")
        .flag("overlap_bytes", flow.overlap_bytes)
        .flag("console", flow.console.enabled);
}

json_object http_options(const http_settings &http) {
    return json_object()
        .flag("split_first_response", http.split_first_response)
        .flag("carve_messages", http.carve_messages)
        .flag("decode_bodies", http.decode_bodies)
        .number("max_decoded_body_bytes", http.max_decoded_body_bytes);
}

// Every option as read, each stage's part by its name; a stage's new
// setting adds its line to its part.
json_object options_object(const run_settings &settings) {
    json_object options;
    options.text("output_directory", settings.output.output_directory).text("report", settings.report_path);
    if (!settings.report.json_path.empty()) options.text("json", settings.report.json_path);
    if (!settings.report.html_path.empty()) options.text("html", settings.report.html_path);
    if (!settings.report.zeek_logs_path.empty())
        options.text(settings.report.zeek_logs_json ? "zeek_logs_json" : "zeek_logs", settings.report.zeek_logs_path);
    options.number("community_id_seed", settings.report.community_id_seed)
        .object("input", input_options(settings.input))
        .object("flow", flow_options(settings.flow))
        .object("output", json_object()
                              .signed_number("descriptor_limit", settings.output.descriptor_limit)
                              .number("writer_threads", settings.output.writer_threads))
        .number("fragment_memory_cap_bytes", settings.decode.fragment_memory_cap_bytes)
        .object("http", http_options(settings.http))
        .object("tls", json_object()
                           .array("key_logs", text_array(settings.tls.key_log_files))
                           .number("key_log_max_bytes", settings.tls.key_log_max_bytes))
        .signed_number("debug_level", settings.debug_level);
    if (settings.shard.enabled())
        options.object("shard",
                       json_object().number("index", settings.shard.index).number("count", settings.shard.count));
    return options;
}

json_object drops_object(const drop_counters &drops) {
    json_object counts;
    for (size_t i = 0; i < drop_reason_count; i++)
        if (drops.counts[i]) counts.number(drop_reason_name(drop_reason(i)), drops.counts[i]);
    return counts;
}

json_object rusage_object(const struct timeval &started) {
    json_object rusage;
    resource_use use;
    if (!read_resource_use(started, &use)) return rusage;
    return rusage.seconds("utime", use.user_cpu)
        .seconds("stime", use.system_cpu)
        .signed_number("maxrss", use.max_resident_kib)
        .seconds("clocktime", use.wall_clock)
        .signed_number("inblock", use.blocks_read)
        .signed_number("oublock", use.blocks_written);
}

}  // namespace

std::string json_start_line(const run_settings &settings, int argc, char *const *argv) {
    std::vector<std::string> arguments(argv, argv + (argc > 0 ? argc : 0));
    json_object brisand;
    brisand.text("kind", "start")
        .text("program", PROGRAM_NAME)
        .text("version", PROGRAM_VERSION)
        .text("command_line", xml::make_command_line(argc, argv))
        .array("arguments", text_array(arguments))
        .object("options", options_object(settings));
    return json_object().text("@timestamp", now_text()).object("ecs", ecs_object()).object("brisand", brisand).str();
}

// Left out when the directory held nothing of an earlier run.
json_object earlier_run_object(const run_outcome &outcome) {
    json_object earlier;
    if (outcome.earlier_run_files || outcome.earlier_run_report)
        earlier.number("files", outcome.earlier_run_files).flag("report", outcome.earlier_run_report);
    return earlier;
}

std::string json_run_line(const run_outcome &outcome) {
    json_object brisand;
    brisand.text("kind", "run")
        .array("inputs", text_array(outcome.inputs))
        .flag("inputs_read", outcome.inputs_read)
        .number("packets", outcome.packets)
        .number("flows", outcome.flows)
        .whole_object("drops", drops_object(outcome.drops))
        .number("failed_writes", outcome.failed_writes)
        .number("files_not_opened", outcome.files_not_opened)
        .number("objects_not_written", outcome.objects_not_written)
        .object("earlier_run", earlier_run_object(outcome))
        .object("rusage", rusage_object(outcome.started))
        .signed_number("status", outcome.status);
    return json_object().text("@timestamp", now_text()).object("ecs", ecs_object()).object("brisand", brisand).str();
}
