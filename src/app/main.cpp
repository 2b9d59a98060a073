// The command line and the run sequence: settings, checks, the report's
// opening, every input in order, and the end of the run.
#include <getopt.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/capture_pipeline.h"
#include "app/flow_end_steps.h"
#include "base/brisand.h"
#include "base/termination.h"
#include "decode/decap_chain.h"
#include "input/input_loop.h"
#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "report/flow_record_xml.h"
#include "base/util.h"
#include "report/xml.h"

namespace {

const char *const option_letters = "aA:Bb:cCd:eE:F:f:hi:I:j:L:M:m:o:PpR:r:sT:VvX:Z";
const unsigned default_debug_level = 1;
const int smallest_fd_limit = 7;
// Held at once while a flow's objects are carved: the object, the flow
// file read back and the other direction's.
const unsigned carving_fds = 3;
const char *const total_flow_processed = "Total flows processed: %lld";

// What the command line leaves to the run sequence.
struct run_options {
    std::vector<std::string> rfiles;  // -r, in command-line order
    std::vector<std::string> Rfiles;  // -R, in command-line order
    const char *device = nullptr;     // -i
    const char *lockname = nullptr;   // -L
    std::string reportfilename;       // -X
    bool force_binary_output = false; // -B
    unsigned writer_threads = 0;      // -j; 0 for the cores available
    bool no_promiscuous = false;      // -p
    http_options http;                // -A, -a, -E, -Z
    int need_usage = 0;               // a rejected option or sub-letter
};

void print_usage() {
    fprintf(stderr, "%s version %s\n\n", PROGRAM_NAME, PROGRAM_VERSION);
    fprintf(stderr, "usage: %s [-achpsv] [-b max_bytes] [-d debug_level] [-f max_fds]\n", progname);
    fputs("          [-i iface] [-L semlock] [-r file] [-R file] [-o outdir] [-X xmlfile]\n"
          "          [-m min_bytes] [-F[ct]] [expression]\n\n"
          "        -a: do ALL processing (http expansion, create report.xml, etc.)\n"
          "        -b: max number of bytes per flow to save\n"
          "        -B: force binary output to console, even with -c or -C\n"
          "        -c: console print only (don't create files)\n"
          "        -C: console print only, but without the display of source/dest header\n",
          stderr);
    fprintf(stderr, "        -d: debug level; default is %u\n", default_debug_level);
    fputs("        -e: output each flow in alternating colors\n"
          "        -f: maximum number of file descriptors to use\n"
          "        -h: print this help message\n"
          "        -i: network interface on which to listen\n"
          "            (type \"ifconfig -a\" for a list of interfaces)\n"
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
          stderr);
    fprintf(stderr, "                      skip before starting a new stream (default %u).\n",
            min_skip);
    fprintf(stderr,
            "        -M MiB      : memory for reassembling IP fragments (default %u MiB)\n",
            unsigned(ip_fragments::default_memory_cap_bytes >> 20));
    fputs("        -AH : extract HTTP objects and unzip GZIP-compressed HTTP messages\n"
          "        -AO : carve every HTTP/1.x request and response, bodies decoded\n",
          stderr);
    fprintf(stderr, "        -E bytes    : cap of one decoded HTTP body (default %llu)\n",
            (unsigned long long)default_max_decoded_bytes);
    fputs("        -Fc : append the connection counter to ALL filenames\n"
          "        -Ft : prepend the time_t timestamp to ALL filenames\n"
          "        -FT : prepend the ISO8601 timestamp to ALL filenames\n"
          "        -FX : Do not output any files (other than report files)\n"
          "        -FM : Calculate the MD5 for every flow\n",
          stderr);
    fprintf(stderr, "        -T<template> : specify an arbitrary filename template (default %s)\n",
            flow::filename_template.c_str());
    fputs("expression: tcpdump-like filtering expression\n", stderr);
    flow::print_usage();
    fputs("\nSee the man page for additional information.\n\n", stderr);
}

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

void apply_format_letters(const char *letters, tcpdemux &demux, run_options &run) {
    for (const char *p = letters; *p; p++) {
        switch (*p) {
        case 'c': flow::filename_template = with_connection_counter(flow::filename_template); break;
        case 't': flow::filename_template = "%tT" + flow::filename_template; break;
        case 'T': flow::filename_template = "%T" + flow::filename_template; break;
        case 'X': demux.options.output_enabled = false; break;
        case 'M': demux.options.md5 = true; break;
        default:
            fprintf(stderr, "-F invalid format specification '%c'\n", *p);
            run.need_usage = 1;
        }
    }
}

void apply_after_letters(const char *letters, run_options &run) {
    for (const char *p = letters; *p; p++) {
        if (*p == 'H') {
            run.http.split_first_response = true;
        } else if (*p == 'O') {
            run.http.carve_messages = true;
        } else {
            fprintf(stderr, "-A invalid after processing '%c'\n", *p);
            run.need_usage = 1;
        }
    }
}

void set_console_only(bool header_suppressed) {
    console_only = 1;
    if (debug_level >= 10) debug_real("printing packets to console only");
    if (header_suppressed) {
        suppress_header = 1;
        if (debug_level >= 10) debug_real("packet header dump suppressed");
    }
    strip_nonprint = 1;
    if (debug_level >= 10) debug_real("converting non-printable characters to '.'");
}

void set_max_bytes_per_flow(tcpdemux &demux, const char *arg) {
    demux.options.max_bytes_per_flow = uint64_t(saturating_atoll(arg));
    if (debug_level >= 2) {
        printf("capturing max of %llu bytes per flow.\n", (unsigned long long)demux.options.max_bytes_per_flow);
        fflush(stdout);
    }
}

// A cap of 0 would make every decoded object empty: refused.
void set_max_decoded_bytes(const char *arg, run_options &run) {
    long long cap = saturating_atoll(arg);
    if (cap <= 0) {
        fprintf(stderr, "-E needs a positive number of bytes, not '%s'\n", arg);
        run.need_usage = 1;
        return;
    }
    run.http.max_decoded_bytes = uint64_t(cap);
}

void set_debug_level(const char *arg) {
    debug_level = saturating_atoi(arg);
    if (debug_level < 0) {
        debug_level = 1;
        debug_real("warning: -d flag with 0 debug level '%s'", arg);
    }
}

void set_fd_limit(tcpdemux &demux, const char *arg) {
    demux.max_desired_fds = saturating_atoi(arg);
    if (demux.max_desired_fds < smallest_fd_limit) {
        demux.max_desired_fds = 0;
        if (debug_level >= 1)
            debug_real("warning: -f flag must be used with argument >= %d", smallest_fd_limit);
    }
}

void set_idle_timeout(tcpdemux &demux, run_options &run, const char *arg) {
    long long seconds = saturating_atoll(arg);
    if (seconds < 1) {
        debug_real("error: -I needs a number of seconds of 1 or more, not '%s'", arg);
        run.need_usage = 1;
        return;
    }
    demux.idle_timeout_seconds = seconds;
}

// -M: the cap on memory held for incomplete fragmented datagrams, in MiB.
void set_fragment_memory(packet_decoder &decoder, const char *arg, run_options &run) {
    long long mebibytes = saturating_atoll(arg);
    const long long largest_mebibytes = 1 << 20;  // 1 TiB
    if (mebibytes < 1 || mebibytes > largest_mebibytes) {
        fprintf(stderr, "-M needs a number of MiB from 1 to %lld, not '%s'\n", largest_mebibytes,
                arg);
        run.need_usage = 1;
        return;
    }
    decoder.fragments.memory_cap_bytes = size_t(mebibytes) << 20;
    if (debug_level >= 10) debug_real("fragment memory cap set to %lld MiB", mebibytes);
}

void set_writer_threads(run_options &run, const char *arg) {
    int threads = saturating_atoi(arg);
    if (threads < 1) {
        debug_real("error: -j needs a number of threads of 1 or more, not '%s'", arg);
        run.need_usage = 1;
        return;
    }
    run.writer_threads = unsigned(threads);
}

void set_min_skip(const char *arg) {
    int skip = saturating_atoi(arg);
    min_skip = unsigned(skip);
    if (debug_level >= 10) debug_real("min_skip set to %d", skip);
}

// A flag setting with its level-10 echo.
void set_flag(int &flag, const char *echo) {
    flag = 1;
    if (debug_level >= 10) debug_real("%s", echo);
}

void apply_option(int opt, tcpdemux &demux, packet_decoder &decoder, run_options &run) {
    switch (opt) {
    case 'a':
        run.http.split_first_response = true;
        run.http.carve_messages = true;
        demux.options.md5 = true;
        break;
    case 'A': apply_after_letters(optarg, run); break;
    case 'b': set_max_bytes_per_flow(demux, optarg); break;
    case 'B':
        run.force_binary_output = true;
        if (debug_level >= 10) debug_real("force binary output");
        break;
    case 'c': set_console_only(false); break;
    case 'C': set_console_only(true); break;
    case 'd': set_debug_level(optarg); break;
    case 'e': set_flag(use_color, "using colors"); break;
    case 'E': set_max_decoded_bytes(optarg, run); break;
    case 'f': set_fd_limit(demux, optarg); break;
    case 'F': apply_format_letters(optarg, demux, run); break;
    case 'h': print_usage(); exit(0);
    case 'i': run.device = optarg; break;
    case 'I': set_idle_timeout(demux, run, optarg); break;
    case 'j': set_writer_threads(run, optarg); break;
    case 'L': run.lockname = optarg; break;
    case 'm': set_min_skip(optarg); break;
    case 'M': set_fragment_memory(decoder, optarg, run); break;
    case 'o': demux.options.outdir = optarg; break;
    case 'p':
        run.no_promiscuous = true;
        if (debug_level >= 10) debug_real("NOT turning on promiscuous mode");
        break;
    case 'P': opt_no_purge = true; break;
    case 'r': run.rfiles.push_back(optarg); break;
    case 'R': run.Rfiles.push_back(optarg); break;
    case 's': set_flag(strip_nonprint, "converting non-printable characters to '.'"); break;
    case 'T': flow::filename_template = optarg; break;
    case 'v': debug_level = 10; break;
    case 'V': printf("%s %s\n", PROGRAM_NAME, PROGRAM_VERSION); exit(1);
    case 'X': run.reportfilename = optarg; break;
    case 'Z': run.http.decode_bodies = false; break;
    default:
        run.need_usage = 1;
        if (debug_level >= 1) debug_real("error: unrecognized switch '%c'", optopt);
    }
}

// The words after the options, joined by single spaces.
std::string filter_expression(int argc, char **argv) {
    std::string expression;
    for (int i = optind; i < argc; i++) {
        if (!expression.empty()) expression += ' ';
        expression += argv[i];
    }
    return expression;
}

void ensure_output_directory(const std::string &outdir) {
    struct stat sbuf;
    if (stat(outdir.c_str(), &sbuf) != 0) {
        if (mkdir(outdir.c_str(), 0777) != 0) {
            fprintf(stderr, "cannot create %s: %s\n", outdir.c_str(), strerror(errno));
            exit(1);
        }
    } else if (!S_ISDIR(sbuf.st_mode)) {
        fprintf(stderr, "outdir is not a directory: %s\n", outdir.c_str());
        exit(1);
    }
}

// Every named input must be readable before anything is written, so that a
// mistyped path or a directory given as a capture changes nothing. The text
// is the capture reader's own for a file it cannot open.
void check_inputs_readable(const run_options &run) {
    std::vector<std::string> inputs(run.rfiles);
    inputs.insert(inputs.end(), run.Rfiles.begin(), run.Rfiles.end());
    for (const std::string &input : inputs) {
        if (input == "-") continue;
        int fd = open(input.c_str(), O_RDONLY);
        if (fd < 0) die("%s:%s", input.c_str(), strerror(errno));
        struct stat sbuf;
        bool is_directory = fstat(fd, &sbuf) == 0 && S_ISDIR(sbuf.st_mode);
        close(fd);
        if (is_directory) die("%s:%s", input.c_str(), strerror(EISDIR));
    }
}

xml *open_report(const std::string &reportfilename, const std::string &command_line) {
    xml *xreport = new xml(reportfilename, false);
    xreport->push("evxml", "xmloutputversion='1.0'");
    xreport->push("metadata",
                  "\n  xmlns='http://brisand.invalid/ns/evxml' "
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
void plan_inputs(capture_inputs &inputs, const run_options &run) {
    if (run.rfiles.empty() && run.Rfiles.empty()) inputs.add_device(run.device, !run.no_promiscuous);
    for (const std::string &file : run.rfiles) inputs.add_file(file, true);
    for (const std::string &file : run.Rfiles) inputs.add_file(file, false);
}

// Closes every flow and the report; the exit status of the run.
int finish_run(tcpdemux &demux, packet_decoder &decoder, const capture_pipeline &pipeline,
               xml *xreport) {
    if (debug_level >= 2) {
        debug_real("Open FDs at end of processing:      %d", int(demux.ring.open_count()));
        debug_real("Flow map size at end of processing: %d", int(demux.flow_map.size()));
    }
    demux.close_all();
    decoder.fragments.drop_all(decoder.drops);
    if (debug_level >= 2) {
        debug_real(total_flow_processed, (long long)demux.flow_counter);
        debug_real("Total packets processed: %lld", (long long)pipeline.packets_read());
    }
    drop_counters drops = decoder.drops;
    drops += demux.drops;
    print_drop_counters(drops);
    demux.flow_map_clear();
    demux.ring.writers.stop();
    write_drop_counters(*xreport, drops);
    int status = 0;
    if (console_write_errno) {
        fprintf(stderr, "standard output: write failed: %s\n", strerror(console_write_errno));
        status = 1;
    }
    if (demux.write_failures() > 0) {
        debug_real("warning: %llu writes to flow files failed",
                   (unsigned long long)demux.write_failures());
        status = 1;
    }
    if (demux.ring.files_not_opened() > 0) {
        debug_real("warning: %llu flow files could not be opened",
                   (unsigned long long)demux.ring.files_not_opened());
        status = 1;
    }
    xreport->add_rusage();
    xreport->pop();
    if (!xreport->close()) status = 1;
    delete xreport;
    return status;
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

}  // namespace

int main(int argc, char **argv) {
    open_missing_standard_descriptors();
    ignore_write_signals();
    catch_termination_signals();
    tcpdemux demux;
    packet_decoder decoder(demux);
    std::string command_line = xml::make_command_line(argc, argv);
    progname = argc > 0 && argv[0] ? argv[0] : PROGRAM_NAME;
    init_debug(argv);

    run_options run;
    // "+": stop at the first word that is not an option, as POSIX says;
    // the rest is the filter expression.
    std::string optstring = std::string("+") + option_letters;
    int opt;
    while ((opt = getopt(argc, argv, optstring.c_str())) != -1) apply_option(opt, demux, decoder, run);

    if (run.reportfilename.empty()) run.reportfilename = demux.options.outdir + "/report.xml";
    if (run.need_usage) {
        print_usage();
        exit(1);
    }
    std::string expression = filter_expression(argc, argv);
    if (run.lockname) {
        fprintf(stderr, "%s: attempt to create lock pthreads not present\n", progname);
        exit(1);
    }
    if (run.force_binary_output) strip_nonprint = 0;
    demux.ring.max_fds = demux.get_max_fds() - 5;
    check_inputs_readable(run);
    capture_inputs inputs(default_capture_reader(), expression);
    plan_inputs(inputs, run);
    if (!inputs.check(decodable_link_type)) exit(1);
    // Before the output directory is made: a refused report changes nothing.
    if (xml::report_refusal(run.reportfilename)) exit(1);
    ensure_output_directory(demux.options.outdir);
    // Console mode writes no files; its output order is the reading order.
    demux.options.keep_head_bytes = run.http.any();
    if (!console_only && demux.options.output_enabled)
        demux.ring.start_writers(run.writer_threads ? run.writer_threads : default_writer_threads(),
                                 run.http.any() ? carving_fds : 0);

    xml *xreport = open_report(run.reportfilename, command_line);
    std::unique_ptr<http_extraction> http;
    if (run.http.any()) http.reset(new http_extraction(run.http, demux.ring, demux));
    flow_end_steps end_steps(http.get(), xreport);
    demux.end_handler = end_steps.handler();
    if (debug_level >= 10) debug_real("%s version %s ", PROGRAM_NAME, PROGRAM_VERSION);

    capture_pipeline pipeline(decoder, demux, debug_level >= 1 && !console_only);
    bool inputs_read = inputs.process(pipeline);
    int status = finish_run(demux, decoder, pipeline, xreport);
    exit(inputs_read ? status : 1);
}
