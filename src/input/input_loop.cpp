// Runs the inputs through the demultiplexer, and ends a run cleanly on
// SIGINT or SIGTERM. Every input is opened once before the output
// directory or the report is touched, so a wrong file leaves nothing
// behind; what can be read only once is kept open from then on.
#include "input/input_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/brisand.h"
#include "decode/datalink.h"
#include "input/decompressing_reader.h"
#include "app/progress_line.h"
#include "flow/tcpdemux.h"
#include "base/util.h"

namespace {

volatile sig_atomic_t termination_signal = 0;    // the signal that asked the run to end
capture_input *volatile current_input = nullptr;  // the input being read, for the handler
bool termination_shown = false;

// Only records the signal and stops the reader between records, so the run
// ends through its normal end: every flow's record written and the report
// closed. A second signal, while that end is under way, exits at once.
void terminate(int signo) {
    if (termination_signal) _exit(0);
    termination_signal = signo;
    capture_input *input = current_input;
    if (input) input->break_loop();
}

void show_termination() {
    if (termination_shown) return;
    termination_shown = true;
    if (debug_level >= 1) debug_real("terminating");
}

// What the reader's callback needs: the decoder of the input's link type,
// and what the progress display shows.
struct decoder_call {
    tcpdemux *demux;
    frame_handler decoder;
    unsigned packets_until_clock;
    progress_line *progress;
    const capture_input *input;
    uint64_t bytes_before;  // of the inputs already read
    uint64_t bytes_total;
};

void show_progress(decoder_call &call) {
    if (!call.progress->due()) return;
    progress_counts counts;
    counts.bytes_read = call.bytes_before + call.input->source_bytes_read();
    counts.bytes_total = call.bytes_total;
    counts.packets = call.demux->packets_processed;
    counts.open_flows = call.demux->flow_map.size();
    counts.files_written = call.demux->ring.created_files.size();
    call.progress->draw(counts);
}

// Counts the packet, hands it to the decoder, and looks at the clock only
// every so many packets.
void count_and_decode(void *user, const capture_frame &frame) {
    decoder_call *call = static_cast<decoder_call *>(user);
    call->demux->packets_processed++;
    call->decoder(*call->demux, frame);
    if (--call->packets_until_clock == 0) {
        call->packets_until_clock = progress_line::packets_between_clock_reads;
        show_progress(*call);
    }
}

bool regular_file(const std::string &name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

uint64_t file_size(const std::string &name) {
    struct stat info;
    int status = name == "-" ? fstat(STDIN_FILENO, &info) : stat(name.c_str(), &info);
    return status == 0 && S_ISREG(info.st_mode) ? uint64_t(info.st_size) : 0;
}

}  // namespace

void catch_termination_signals() {
    portable_signal(SIGTERM, terminate);
    portable_signal(SIGINT, terminate);
}

void request_termination() {
    if (termination_signal) return;
    termination_signal = SIGTERM;
    capture_input *input = current_input;
    if (input) input->break_loop();
}

bool termination_requested() {
    if (termination_signal) show_termination();
    return termination_signal != 0;
}

const capture_reader &default_capture_reader() {
#ifdef BRISAND_READER_OWN
    return own_capture_reader;
#else
    return libpcap_capture_reader;
#endif
}

capture_inputs::capture_inputs(const capture_reader &reader_, const std::string &expression_)
    : reader(reader_), expression(expression_) {}

void capture_inputs::add_file(const std::string &name, bool start_new_connections) {
    planned_input input;
    input.name = name;
    input.start_new_connections = start_new_connections;
    inputs.push_back(std::move(input));
}

void capture_inputs::add_device(const char *device, bool promiscuous) {
    planned_input input;
    input.name = device ? device : "";
    input.live = true;
    input.promiscuous = promiscuous;
    inputs.push_back(std::move(input));
}

std::unique_ptr<capture_input> capture_inputs::open_input(planned_input &input, std::string *error) {
    if (input.kept) return std::move(input.kept);
    if (!input.live) return reader.open_file(input.name, error);
    std::string device_used;
    std::unique_ptr<capture_input> opened = reader.open_device(
        input.name.empty() ? nullptr : input.name.c_str(), input.promiscuous, &device_used, error);
    input.name = device_used;
    return opened;
}

// The termination handlers are in place from the start of main, so a
// signal while a pipe's header is awaited stops the check cleanly.
bool capture_inputs::check() {
    for (planned_input &input : inputs)
        if (!check_one(input)) return false;
    return true;
}

bool capture_inputs::check_one(planned_input &input) {
    if (!input.live && input.name == "-") {
        if (standard_input_taken) {
            debug_real("-: standard input can be read only once");
            return false;
        }
        standard_input_taken = true;
    }
    std::string error;
    std::unique_ptr<capture_input> opened = open_input(input, &error);
    // A signal while a pipe's header was awaited is no fault of the input.
    if (!opened && termination_requested()) return false;
    if (!opened) {
        debug_real("%s", error.c_str());
        return false;
    }
    // A link type without a decoder ends the run here, with its message.
    find_handler(opened->datalink(), input.name.c_str());
    if (debug_level >= 20) debug_real("filter expression: '%s'", expression.c_str());
    if (!opened->set_filter(expression, &error)) {
        debug_real("%s", error.c_str());
        return false;
    }
    input.size_bytes = input.live ? 0 : file_size(input.name);
    // Standard input shares its offset with every copy of its descriptor,
    // so even a regular file there is read only once.
    if (input.live || input.name == "-" || !regular_file(input.name)) {
        input.kept = std::move(opened);
        return true;
    }
    error = opened->probe_first_record();
    if (!error.empty()) debug_real("%s", error.c_str());
    return error.empty();
}

bool capture_inputs::process(tcpdemux &demux) {
    progress_line progress(STDERR_FILENO, debug_level >= 1 && !console_only);
    uint64_t bytes_total = 0;
    for (const planned_input &input : inputs) {
        if (input.size_bytes == 0) {
            bytes_total = 0;  // a rate instead of a share
            break;
        }
        bytes_total += input.size_bytes;
    }
    bool all_read = true;
    uint64_t bytes_before = 0;
    for (planned_input &input : inputs) {
        if (termination_requested()) break;
        if (!run_one(demux, input, progress, bytes_before, bytes_total)) all_read = false;
        bytes_before += input.size_bytes;
    }
    progress.erase();
    termination_requested();
    return all_read;
}

// False when the input could not be read to its end for a reason other
// than damage to its content.
bool capture_inputs::run_one(tcpdemux &demux, planned_input &input, progress_line &progress,
                             uint64_t bytes_before, uint64_t bytes_total) {
    std::string error;
    std::unique_ptr<capture_input> opened = open_input(input, &error);
    frame_handler handler = opened ? lookup_handler(opened->datalink()) : nullptr;
    if (opened && !handler)
        error = "sorry - unknown datalink type " + std::to_string(opened->datalink()) +
                " on interface " + input.name;
    if (!handler || !opened->set_filter(expression, &error)) {
        progress.erase();
        debug_real("%s", error.c_str());
        return false;
    }
    if (debug_level >= 100) opened->describe();
    if (input.live && debug_level >= 1) debug_real("listening on %s", input.name.c_str());
    demux.start_new_connections = input.start_new_connections;

    decoder_call call = {&demux,  handler,      progress_line::packets_between_clock_reads,
                         &progress, opened.get(), bytes_before, bytes_total};
    current_input = opened.get();
    if (termination_signal) opened->break_loop();
    read_outcome outcome;
    set_input_wait_hook([](void *waiting) { static_cast<tcpdemux *>(waiting)->input_waits(); }, &demux);
    do {
        outcome = opened->read_some(count_and_decode, &call, &error);
        show_progress(call);  // also on a quiet interface
    } while (outcome == read_outcome::more);
    set_input_wait_hook(nullptr, nullptr);
    current_input = nullptr;

    if (outcome == read_outcome::damaged || outcome == read_outcome::failed) progress.erase();
    // A capture cut short (killed mid-write) is an everyday event: what was
    // read is processed and the run goes on.
    if (outcome == read_outcome::damaged && debug_level >= 1)
        debug_real("warning: %s: %s", input.name.c_str(), error.c_str());
    if (outcome == read_outcome::failed)
        debug_real("error: %s: %s; the rest of this input is lost", input.name.c_str(), error.c_str());
    opened->report_end();
    return outcome != read_outcome::failed;
}
