// Option letters and their arguments, as users have always given them;
// the messages keep their words, streams and order.
#include "app/options.h"

#include "app/option_table.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "base/diagnostics.h"
#include "base/number_text.h"
#include "base/program.h"
#include "flow/filename_template.h"
#include "output/descriptor_budget.h"
#include "output/output_directory.h"

namespace {

const long long largest_fragment_memory_mebibytes = 1 << 20;  // 1 TiB

// -Fc: every file name carries the connection counter. The counter codes
// that stay empty for a first connection become ones that always show it
// ("%c" gives "%#", "%C" gives "c"); a template without "%c" gets "c%#".
std::string with_connection_counter(const std::string &name_template) {
    std::string rewritten;
    bool had_counter = false;
    for (size_t i = 0; i < name_template.size(); i++) {
        char ch = name_template[i];
        if (ch != '%' || i + 1 == name_template.size()) {
            rewritten += ch;
            continue;
        }
        char code = name_template[++i];
        if (code == 'c') {
            rewritten += "%#";
            had_counter = true;
        } else if (code == 'C') {
            rewritten += 'c';
        } else {
            rewritten += '%';
            rewritten += code;
        }
    }
    if (!had_counter) rewritten += "c%#";
    return rewritten;
}

// The settings while the options are read, with what ends the reading.
class option_reader {
public:
    explicit option_reader(run_settings &settings_) : settings(settings_) {}

    // Applies one option, given by its letter or (long_form) its long
    // name; false when reading must stop (-h, -V, --help, --version).
    bool apply(int letter, const char *arg, bool long_form);
    // What waits for every option to be read: -B wins over -c, -C and -s
    // wherever it stands.
    void finish() {
        if (force_binary) settings.flow.console.strip_nonprintable = false;
    }
    bool usage_needed = false;      // an option or sub-letter was refused
    bool interfaces_asked = false;  // -D: list them once every option is read
    command_line_action stopped_by = command_line_action::run;

private:
    run_settings &settings;
    bool force_binary = false;  // -B, applied once every option is read

    bool shows(diagnostics::level level) const { return settings.debug_level >= level; }
    void echo(const char *message) const {
        if (shows(diagnostics::verbose)) debug_real("%s", message);
    }
    void apply_format_letters(const char *letters);
    void apply_after_letters(const char *letters);
    void set_console_only(bool header_suppressed);
    void set_max_bytes_per_flow(const char *arg);
    void set_max_decoded_bytes(const char *arg);
    void set_debug_level(const char *arg);
    void set_fd_limit(const char *arg);
    void set_idle_timeout(const char *arg);
    void set_fragment_memory(const char *arg);
    void set_writer_threads(const char *arg);
    void set_fanout(const char *arg);
    void set_min_skip(const char *arg);
    void set_zstd_window_max(const char *arg);
    void set_key_log_max(const char *arg);
    void set_community_id_seed(const char *arg);
    void set_digests(const char *arg);
    void set_overlap_policy(const char *arg);
    void set_shard(const char *arg);
    bool apply_output_option(int letter, const char *arg);
    bool apply_long_only(int code, const char *arg);
};

void option_reader::apply_format_letters(const char *letters) {
    std::string &name_template = settings.flow.filename_template;
    for (const char *p = letters; *p; p++) {
        switch (*p) {
        case 'c': name_template = with_connection_counter(name_template); break;
        case 't': name_template = "%tT" + name_template; break;
        case 'T': name_template = "%T" + name_template; break;
        case 'X': settings.flow.output_enabled = false; break;
        case 'M': settings.flow.md5 = true; break;
        default: report_failure("-F invalid format specification '%c'", *p); usage_needed = true;
        }
    }
}

void option_reader::apply_after_letters(const char *letters) {
    for (const char *p = letters; *p; p++) {
        if (*p == 'H') {
            settings.http.split_first_response = true;
        } else if (*p == 'O') {
            settings.http.carve_messages = true;
        } else {
            report_failure("-A invalid after processing '%c'", *p);
            usage_needed = true;
        }
    }
}

void option_reader::set_console_only(bool header_suppressed) {
    console_settings &console = settings.flow.console;
    console.enabled = true;
    echo("printing packets to console only");
    if (header_suppressed) {
        console.header_suppressed = true;
        echo("packet header dump suppressed");
    }
    console.strip_nonprintable = true;
    echo("converting non-printable characters to '.'");
}

void option_reader::set_max_bytes_per_flow(const char *arg) {
    settings.flow.max_bytes_per_flow = uint64_t(saturating_atoll(arg));
    if (shows(diagnostics::summary)) {
        printf("capturing max of %llu bytes per flow.\n", (unsigned long long)settings.flow.max_bytes_per_flow);
        fflush(stdout);
    }
}

// A cap of 0 would make every decoded object empty: refused.
void option_reader::set_max_decoded_bytes(const char *arg) {
    long long cap = saturating_atoll(arg);
    if (cap <= 0) {
        report_failure("-E needs a positive number of bytes, not '%s'", arg);
        usage_needed = true;
        return;
    }
    settings.http.max_decoded_body_bytes = uint64_t(cap);
}

void option_reader::set_debug_level(const char *arg) {
    settings.debug_level = saturating_atoi(arg);
    if (settings.debug_level < 0) {
        settings.debug_level = default_debug_level;
        debug_real("warning: -d flag with 0 debug level '%s'", arg);
    }
}

void option_reader::set_fd_limit(const char *arg) {
    int limit = saturating_atoi(arg);
    if (limit < smallest_fd_limit) {
        limit = 0;
        if (shows(diagnostics::warnings))
            debug_real("warning: -f flag must be used with argument >= %d", smallest_fd_limit);
    }
    settings.output.descriptor_limit = limit;
}

void option_reader::set_idle_timeout(const char *arg) {
    long long seconds = saturating_atoll(arg);
    if (seconds < 1) {
        debug_real("error: -I needs a number of seconds of 1 or more, not '%s'", arg);
        usage_needed = true;
        return;
    }
    settings.flow.idle_timeout_seconds = seconds;
}

// -M: the cap on memory held for incomplete fragmented datagrams, in MiB.
void option_reader::set_fragment_memory(const char *arg) {
    long long mebibytes = saturating_atoll(arg);
    if (mebibytes < 1 || mebibytes > largest_fragment_memory_mebibytes) {
        report_failure("-M needs a number of MiB from 1 to %lld, not '%s'", largest_fragment_memory_mebibytes, arg);
        usage_needed = true;
        return;
    }
    settings.decode.fragment_memory_cap_bytes = size_t(mebibytes) << 20;
    if (shows(diagnostics::verbose)) debug_real("fragment memory cap set to %lld MiB", mebibytes);
}

void option_reader::set_writer_threads(const char *arg) {
    int threads = saturating_atoi(arg);
    if (threads < 1) {
        debug_real("error: -j needs a number of threads of 1 or more, not '%s'", arg);
        usage_needed = true;
        return;
    }
    if (unsigned(threads) > most_writer_threads) {
        debug_real("error: -j takes at most %u threads, not '%s'", most_writer_threads, arg);
        usage_needed = true;
        return;
    }
    settings.output.writer_threads = unsigned(threads);
}

void option_reader::set_min_skip(const char *arg) {
    int skip = saturating_atoi(arg);
    settings.flow.min_skip_bytes = uint32_t(skip);
    if (shows(diagnostics::verbose)) debug_real("min_skip set to %d", skip);
}

// The options that say where things go and which files are read.
bool option_reader::apply_output_option(int letter, const char *arg) {
    switch (letter) {
    case 'i': settings.input.device = arg; return true;
    case 'L': settings.lock_name = arg; return true;
    case 'o': settings.output.output_directory = arg; return true;
    case 'r': settings.input.capture_files.push_back(arg); return true;
    case 'R': settings.input.finishing_files.push_back(arg); return true;
    case 'T': settings.flow.filename_template = arg; return true;
    case 'X': settings.report_path = arg; return true;
    default: return false;
    }
}

// --zstd-window-max: the largest zstd window, in MiB, a compressed capture
// may make the run hold.
void option_reader::set_zstd_window_max(const char *arg) {
    long long mebibytes = saturating_atoll(arg);
    const long long largest = (long long)(zstd_largest_window_bytes >> 20);
    if (mebibytes < 1 || mebibytes > largest) {
        report_failure("--zstd-window-max needs a number of MiB from 1 to %lld, not '%s'", largest, arg);
        usage_needed = true;
        return;
    }
    settings.input.zstd_window_max_bytes = uint64_t(mebibytes) << 20;
}

// --tls-keylog-max: the largest key log, in MiB, read before the run.
void option_reader::set_key_log_max(const char *arg) {
    long long mebibytes = saturating_atoll(arg);
    if (mebibytes < 1 || uint64_t(mebibytes) > most_key_log_max_mebibytes) {
        debug_real("error: --tls-keylog-max needs a number of MiB from 1 to %llu, not '%s'",
                   (unsigned long long)most_key_log_max_mebibytes, arg);
        usage_needed = true;
        return;
    }
    settings.tls.key_log_max_bytes = uint64_t(mebibytes) << 20;
}

// At least one decimal digit at p, no sign, at most `most`; p moves past them.
bool read_bounded_decimal(const char *&p, unsigned long long most, unsigned long long *value) {
    if (*p < '0' || *p > '9') return false;
    *value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        *value = *value * 10 + unsigned(*p - '0');
        if (*value > most) return false;
    }
    return true;
}

// Only a whole number in range: a seed read as atoi reads it ("1e3" as 1)
// would give other IDs than the user's other tools, without a word.
void option_reader::set_community_id_seed(const char *arg) {
    const char *p = arg;
    unsigned long long seed = 0;
    if (!read_bounded_decimal(p, 65535, &seed) || *p != '\0') {
        report_failure("--community-id-seed needs a number from 0 to 65535, not '%s'", arg);
        usage_needed = true;
        return;
    }
    settings.report.community_id_seed = uint16_t(seed);
}

void option_reader::set_digests(const char *arg) {
    std::string error;
    if (!parse_digest_names(arg, &settings.flow.digests, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        usage_needed = true;
    }
}

// --overlap: the copy of an overlapping segment's bytes the file keeps.
void option_reader::set_overlap_policy(const char *arg) {
    const std::string policy = arg;
    if (policy == "first") settings.flow.overlap = overlap_policy::first;
    else if (policy == "last") settings.flow.overlap = overlap_policy::last;
    else {
        report_failure("--overlap needs first or last, not '%s'", arg);
        usage_needed = true;
    }
}

// --shard K/N: two decimal numbers, 0 <= K < N.
void option_reader::set_shard(const char *arg) {
    unsigned long long index = 0, count = 0;
    const char *p = arg;
    bool read = read_bounded_decimal(p, most_shards, &index) && *p++ == '/' &&
                read_bounded_decimal(p, most_shards, &count) && *p == '\0';
    if (!read || count < 1 || index >= count) {
        report_failure("--shard needs K/N with 0 <= K < N <= %u, not '%s'", most_shards, arg);
        usage_needed = true;
        return;
    }
    settings.shard.index = uint32_t(index);
    settings.shard.count = uint32_t(count);
}

// The options without a letter; false for a code that is none of them.
bool option_reader::apply_long_only(int code, const char *arg) {
    switch (code) {
    case zstd_window_max_option: set_zstd_window_max(arg); return true;
    case fanout_option: set_fanout(arg); return true;
    case tls_keylog_option: settings.tls.key_log_files.push_back(arg); return true;
    case tls_keylog_max_option: set_key_log_max(arg); return true;
    case tls_rsa_key_option: settings.tls.rsa_key_files.push_back(arg); return true;
    case shard_option: set_shard(arg); return true;
    case merge_option: settings.merge_output = arg; return true;
    case json_report_option: settings.report.json_path = arg; return true;
    case community_id_seed_option: set_community_id_seed(arg); return true;
    case html_index_option: settings.report.html_path = arg; return true;
    case hash_option: set_digests(arg); return true;
    case identify_option: settings.http.identify_objects = true; return true;
    case zeek_logs_option:
    case zeek_logs_json_option:
        settings.report.zeek_logs_path = arg;
        settings.report.zeek_logs_json = code == zeek_logs_json_option;
        return true;
    case overlap_option: set_overlap_policy(arg); return true;
    case overlap_bytes_option: settings.flow.overlap_bytes = true; return true;
    default: return false;
    }
}

// --fanout: flow files spread over this many subdirectories.
void option_reader::set_fanout(const char *arg) {
    long long directories = saturating_atoll(arg);
    if (directories < 1 || directories > most_fanout_directories) {
        report_failure("--fanout needs a number of subdirectories from 1 to %u, not '%s'", most_fanout_directories,
                       arg);
        usage_needed = true;
        return;
    }
    settings.output.fanout_directories = unsigned(directories);
}

bool option_reader::apply(int letter, const char *arg, bool long_form) {
    if (apply_output_option(letter, arg)) return true;
    if (letter >= first_long_only && apply_long_only(letter, arg)) return true;
    switch (letter) {
    case 'a':
        settings.http.split_first_response = true;
        settings.http.carve_messages = true;
        settings.flow.md5 = true;
        break;
    case 'A': apply_after_letters(arg); break;
    case 'b': set_max_bytes_per_flow(arg); break;
    case 'B':
        force_binary = true;
        echo("force binary output");
        break;
    case 'c': set_console_only(false); break;
    case 'C': set_console_only(true); break;
    case 'd': set_debug_level(arg); break;
    case 'D': interfaces_asked = true; break;
    case 'e':
        settings.flow.console.colour = true;
        echo("using colors");
        break;
    case 'E': set_max_decoded_bytes(arg); break;
    case 'f': set_fd_limit(arg); break;
    case 'F': apply_format_letters(arg); break;
    // The long forms behave as GNU tools do; the letters keep their streams
    // and statuses, which scripts have long relied on.
    case 'h': stopped_by = long_form ? command_line_action::show_help : command_line_action::show_usage; return false;
    case 'I': set_idle_timeout(arg); break;
    case 'j': set_writer_threads(arg); break;
    case 'm': set_min_skip(arg); break;
    case 'M': set_fragment_memory(arg); break;
    case 'p':
        settings.input.promiscuous = false;
        echo("NOT turning on promiscuous mode");
        break;
    case 'P': settings.flow.keep_open_after_fin = true; break;
    case 's':
        settings.flow.console.strip_nonprintable = true;
        echo("converting non-printable characters to '.'");
        break;
    case 'v': settings.debug_level = diagnostics::verbose; break;
    case 'V':
        stopped_by = long_form ? command_line_action::show_version_long : command_line_action::show_version;
        return false;
    case 'Z': settings.http.decode_bodies = false; break;
    default:
        // getopt_long has already named the option and what was wrong with it.
        usage_needed = true;
    }
    return true;
}

// The words after the options, joined by single spaces.
std::string words_after_options(int argc, char **argv) {
    std::string expression;
    for (int i = optind; i < argc; i++) {
        if (!expression.empty()) expression += ' ';
        expression += argv[i];
    }
    return expression;
}

// A word of the shards' options text: a space or backslash in it escaped
// with a backslash, so the words can be told apart.
void add_option_word(std::string &text, const char *word) {
    if (!text.empty()) text += ' ';
    for (const char *p = word; *p; p++) {
        if (*p == ' ' || *p == '\\') text += '\\';
        text += *p;
    }
}

// The option as its canonical words: "-x arg" for a letter, "--name arg"
// for a long-only option, whatever form the command line used.
void add_option_words(std::string &text, int code, const char *arg) {
    std::string name = code < first_long_only ? std::string("-") + char(code) : "--";
    for (const option_entry &entry : option_table())
        if (code >= first_long_only && entry.code == code) name += entry.long_name;
    add_option_word(text, name.c_str());
    if (arg) add_option_word(text, arg);
}

// What the shards of one run must share: --shard and -X differ between them.
bool shards_may_differ_in(int code) { return code == shard_option || code == 'X'; }

// What no single option shows: the settings together, once all are read.
bool check_settings(const run_settings &settings, std::string *error) {
    if (settings.lock_name) {
        *error = "attempt to create lock pthreads not present";
        return false;
    }
    const std::string &json_path = settings.report.json_path;
    if (json_path == "-" && settings.flow.console.enabled) {
        *error = "--json -: standard output carries the console output of -c and -C; "
                 "give the JSON report a file";
        return false;
    }
    if (!json_path.empty() && json_path == settings.report_path) {
        *error = "--json " + json_path + ": that is the XML report's file";
        return false;
    }
    const std::string &html_path = settings.report.html_path;
    if (!html_path.empty() && (html_path == settings.report_path || html_path == json_path || html_path == "-")) {
        *error = "--html " + html_path + ": give the HTML index a file of its own";
        return false;
    }
    const std::string &zeek_path = settings.report.zeek_logs_path;
    if (!zeek_path.empty() &&
        (zeek_path == "-" || zeek_path == settings.report_path || zeek_path == json_path || zeek_path == html_path)) {
        *error = "--zeek-logs " + zeek_path + ": give the Zeek logs a directory of their own";
        return false;
    }
    const input_settings &input = settings.input;
    bool live = input.device || (input.capture_files.empty() && input.finishing_files.empty());
    if (settings.shard.enabled() && live) {
        *error = "--shard splits capture files (-r, -R); a live capture cannot be shared between runs";
        return false;
    }
    return check_filename_template(settings.flow.filename_template, error);
}

// A shard's report goes beside the others' unless -X says otherwise.
std::string shard_name(const run_settings &settings) {
    return "." + std::to_string(settings.shard.index) + "-of-" + std::to_string(settings.shard.count);
}

std::string default_report_path(const run_settings &settings) {
    std::string path = settings.output.output_directory + "/report";
    if (settings.shard.enabled()) path += shard_name(settings);
    return path + ".xml";
}

// Every shard of a run is started with the same options, so one --json or
// --html path would be written by all of them at once: each shard's file
// takes the shard's name before its extension, as its report does
// ("flows.json" becomes "flows.2-of-8.json"). Standard output is each
// process's own.
void name_reports_for_shard(run_settings &settings) {
    for (std::string *path : {&settings.report.json_path, &settings.report.html_path}) {
        if (path->empty() || *path == "-") continue;
        size_t slash = path->rfind('/');
        size_t dot = path->rfind('.');
        bool has_extension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
        path->insert(has_extension ? dot : path->size(), shard_name(settings));
    }
}

}  // namespace

std::string program_name(int argc, char **argv) { return argc > 0 && argv[0] ? argv[0] : PROGRAM_NAME; }

command_line parse_command_line(int argc, char **argv) {
    // getopt_long reorders the array it is given: it gets a copy, so that
    // argv keeps the words in the order the user gave them (the JSON start
    // line records them as given).
    std::vector<char *> words(argv, argv + argc);
    words.push_back(nullptr);
    char **args = words.data();
    command_line parsed;
    option_reader reader(parsed.settings);
    // getopt_long moves the words that are not options (the filter
    // expression, --merge's reports) behind the options, in their order,
    // so optind ends at the first of them. optind 0 starts getopt afresh.
    const std::string optstring = short_option_string();
    const std::vector<struct option> long_options = long_option_array();
    optind = 0;
    run_settings &settings = parsed.settings;
    bool other_than_merge = false;
    for (;;) {
        int long_index = -1;
        int letter = getopt_long(argc, args, optstring.c_str(), long_options.data(), &long_index);
        if (letter == -1) break;
        if (!reader.apply(letter, optarg, long_index >= 0)) {
            parsed.action = reader.stopped_by;
            return parsed;
        }
        if (letter != merge_option && letter != zeek_logs_option && letter != zeek_logs_json_option)
            other_than_merge = true;
        if (!shards_may_differ_in(letter)) add_option_words(settings.shard_options, letter, optarg);
    }
    if (!settings.merge_output.empty() && !reader.usage_needed) {
        if (other_than_merge) {
            report_failure("--merge takes the merged report's path and the shards' reports, no other option");
            parsed.action = command_line_action::usage_error;
            return parsed;
        }
        settings.merge_inputs.assign(args + optind, args + argc);
        parsed.action = command_line_action::merge;
        return parsed;
    }
    if (settings.report_path.empty()) settings.report_path = default_report_path(settings);
    if (settings.shard.enabled()) name_reports_for_shard(settings);
    if (reader.usage_needed) {
        parsed.action = command_line_action::usage_error;
        return parsed;
    }
    if (reader.interfaces_asked) {
        parsed.action = command_line_action::list_interfaces;
        return parsed;
    }
    settings.input.filter_expression = words_after_options(argc, args);
    if (optind < argc) add_option_word(settings.shard_options, "--");
    for (int i = optind; i < argc; i++) add_option_word(settings.shard_options, args[i]);
    reader.finish();
    if (!check_settings(settings, &parsed.refusal)) parsed.action = command_line_action::refuse;
    return parsed;
}

void print_help_pointer() { fputs("Try '" PROGRAM_NAME " --help' for more information.\n", stderr); }

void print_usage(const run_settings &settings, const std::string &program, FILE *out) {
    fprintf(out, "%s version %s\n\n", PROGRAM_NAME, PROGRAM_VERSION);
    fprintf(out, "usage: %s [-aDchpsv] [-b max_bytes] [-d debug_level] [-f max_fds]\n", program.c_str());
    fputs("          [-i iface] [-L semlock] [-r file] [-R file] [-o outdir] [-X xmlfile]\n"
          "          [-m min_bytes] [-F[ct]] [expression]\n\n"
          "        -a: do ALL processing (http expansion, create report.xml, etc.)\n"
          "        -b: max number of bytes per flow to save\n"
          "        -B: force binary output to console, even with -c or -C\n"
          "        -c: console print only (don't create files)\n"
          "        -C: console print only, but without the display of source/dest header\n",
          out);
    fprintf(out, "        -d: debug level; default is %u\n", unsigned(default_debug_level));
    fputs("        -D: list the interfaces -i can listen on, and exit\n"
          "        -e: output each flow in alternating colors\n"
          "        -f: maximum number of file descriptors to use\n"
          "        -h: print this help message\n"
          "        -i: network interface on which to listen\n"
          "            (-D lists them)\n"
          "        -I: end a flow after this many seconds (capture time) without a segment\n"
          "        -j: threads writing flow files (default: the cores available, at most 8;\n"
          "            1 writes every segment from the reading thread)\n"
          "        -L semlock - specifies that writes are locked using a named semaphore\n"
          "        -p: don't use promiscuous mode\n"
          "        -P: don't purge tcp connections on FIN\n"
          "        -r: read packets from tcpdump pcap file (may be repeated)\n"
          "        -R: read packets from tcpdump pcap file TO FINISH CONNECTIONS\n"
          "        -s: strip non-printable characters (change to '.')\n"
          "        -v: verbose operation equivalent to -d 10\n"
          "        -V: print version number and exit\n"
          "        -o outdir   : specify output directory (default '.')\n"
          "        -X filename : EVXML output to filename\n"
          "        -m bytes    : specifies the minimum number of bytes that a stream may\n",
          out);
    fprintf(out, "                      skip before starting a new stream (default %u).\n",
            unsigned(settings.flow.min_skip_bytes));
    fprintf(out, "        -M MiB      : memory for reassembling IP fragments (default %u MiB)\n",
            unsigned(default_fragment_memory_cap_bytes >> 20));
    fputs("        -AH : extract HTTP objects and unzip GZIP-compressed HTTP messages\n"
          "        -AO : carve every HTTP/1.x message and HTTP/2 stream, bodies decoded\n",
          out);
    fprintf(out, "        -E bytes    : cap of one decoded HTTP body (default %llu)\n",
            (unsigned long long)default_max_decoded_body_bytes);
    fputs("        -Fc : append the connection counter to ALL filenames\n"
          "        -Ft : prepend the time_t timestamp to ALL filenames\n"
          "        -FT : prepend the ISO8601 timestamp to ALL filenames\n"
          "        -FX : Do not output any files (other than report files)\n"
          "        -FM : Calculate the MD5 for every flow\n",
          out);
    fprintf(out, "        -T<template> : specify an arbitrary filename template (default %s)\n",
            settings.flow.filename_template.c_str());
    fputs(long_option_usage().c_str(), out);
    fputs("expression: tcpdump-like filtering expression\n", out);
    print_filename_template_usage(settings.flow.filename_template, out);
    fputs("\nSee the man page for additional information.\n\n", out);
}
