// Runs the inputs through the stages after them, stopping at SIGINT or
// SIGTERM. Every input is opened once before the output
// directory or the report is touched, so a wrong file leaves nothing
// behind; what can be read only once is kept open from then on.
#include "input/input_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/termination.h"

namespace {

// Between the reader and the consumer: counts the frames so that the clock
// is looked at only every so many of them.
class counting_receiver : public frame_receiver {
public:
    counting_receiver(input_consumer &consumer_, const capture_input &input_, uint64_t bytes_before_,
                      uint64_t bytes_total_)
        : consumer(consumer_), input(input_), bytes_before(bytes_before_), bytes_total(bytes_total_) {}

    void take_frame(const capture_frame &frame) override {
        consumer.take_frame(frame);
        if (--frames_until_progress == 0) {
            frames_until_progress = frames_between_progress;
            show_progress();
        }
    }
    void input_waits() override { consumer.input_waits(); }
    void show_progress() { consumer.show_progress(bytes_before + input.source_bytes_read(), bytes_total); }

    // The hot path asks the clock only every this many frames: reading it
    // costs more than decoding a small frame.
    static constexpr unsigned frames_between_progress = 1024;

private:
    input_consumer &consumer;
    const capture_input &input;
    uint64_t bytes_before;  // of the inputs already read
    uint64_t bytes_total;
    unsigned frames_until_progress = frames_between_progress;
};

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

capture_inputs::capture_inputs(const capture_reader &reader_, const std::string &expression_,
                               const capture_open_options &options_)
    : reader(reader_), expression(expression_), options(options_) {}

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
    if (!input.live) return reader.open_file(input.name, options, error);
    std::string device_used;
    std::unique_ptr<capture_input> opened =
        reader.open_device(input.name.empty() ? nullptr : input.name.c_str(), input.promiscuous, &device_used, error);
    input.name = device_used;
    return opened;
}

std::unique_ptr<capture_input> capture_inputs::open_quietly(planned_input &input, std::string *error) {
    capture_open_options quiet = options;
    quiet.secrets = nullptr;
    return reader.open_file(input.name, quiet, error);
}

// The termination handlers are in place from the start of main, so a
// signal while a pipe's header is awaited stops the check cleanly.
bool capture_inputs::check(link_type_check decodable) {
    for (planned_input &input : inputs)
        if (!check_one(input, decodable)) return false;
    return true;
}

bool capture_inputs::check_one(planned_input &input, link_type_check decodable) {
    if (!input.live && input.name == "-") {
        if (standard_input_taken) {
            debug_real("-: standard input can be read only once");
            return false;
        }
        standard_input_taken = true;
    }
    // A file read again for the run hands its embedded secrets on then, once:
    // its check must not hand them too. An input kept open from here on
    // (standard input, a pipe) is read only once, so it hands them now.
    bool read_again = !input.live && input.name != "-" && regular_file(input.name);
    std::string error;
    std::unique_ptr<capture_input> opened = read_again ? open_quietly(input, &error) : open_input(input, &error);
    // A signal while a pipe's header was awaited is no fault of the input.
    if (!opened && termination_requested()) return false;
    if (!opened) {
        debug_real("%s", error.c_str());
        return false;
    }
    // A link type without a decoder ends the run here, with its message.
    if (!decodable(opened->datalink(), input.name.c_str(), &error)) {
        debug_real("%s", error.c_str());
        return false;
    }
    if (debug_level >= diagnostics::internals) debug_real("filter expression: '%s'", expression.c_str());
    if (!opened->set_filter(expression, &error)) {
        debug_real("%s", error.c_str());
        return false;
    }
    input.size_bytes = input.live ? 0 : file_size(input.name);
    // Standard input shares its offset with every copy of its descriptor,
    // so even a regular file there is read only once.
    if (!read_again) {
        input.kept = std::move(opened);
        return true;
    }
    error = opened->probe_first_record();
    if (!error.empty()) debug_real("%s", error.c_str());
    return error.empty();
}

bool capture_inputs::process(input_consumer &consumer) {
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
        if (!run_one(consumer, input, bytes_before, bytes_total)) all_read = false;
        bytes_before += input.size_bytes;
    }
    consumer.erase_progress();
    termination_requested();
    return all_read;
}

// False when the input could not be read to its end for a reason other
// than damage to its content.
bool capture_inputs::run_one(input_consumer &consumer, planned_input &input, uint64_t bytes_before,
                             uint64_t bytes_total) {
    std::string error;
    std::unique_ptr<capture_input> opened = open_input(input, &error);
    if (!opened || !consumer.start_input(opened->datalink(), input.name, input.start_new_connections, &error) ||
        !opened->set_filter(expression, &error)) {
        consumer.erase_progress();
        debug_real("%s", error.c_str());
        return false;
    }
    if (debug_level >= diagnostics::records) opened->describe();
    if (input.live && debug_level >= diagnostics::warnings) debug_real("listening on %s", input.name.c_str());

    counting_receiver receiver(consumer, *opened, bytes_before, bytes_total);
    set_input_being_read(opened.get());
    read_outcome outcome;
    int datalink = opened->datalink();
    do {
        outcome = opened->read_some(receiver, &error);
        receiver.show_progress();  // also on a quiet interface
        // A later pcapng section may have another link type.
        if (outcome == read_outcome::more && opened->datalink() != datalink) {
            datalink = opened->datalink();
            if (!consumer.start_input(datalink, input.name, input.start_new_connections, &error)) {
                consumer.erase_progress();
                debug_real("%s", error.c_str());
                set_input_being_read(nullptr);
                return false;
            }
        }
    } while (outcome == read_outcome::more);
    set_input_being_read(nullptr);

    if (outcome != read_outcome::finished && outcome != read_outcome::stopped) consumer.erase_progress();
    // A capture cut short (killed mid-write) is an everyday event: what was
    // read is processed and the run goes on.
    if (outcome == read_outcome::damaged && debug_level >= diagnostics::warnings)
        debug_real("warning: %s: %s", input.name.c_str(), error.c_str());
    if (outcome == read_outcome::failed)
        debug_real("error: %s: %s; the rest of this input is lost", input.name.c_str(), error.c_str());
    // Not a cut: records in the middle were lost, and the run must say so
    // in its status too.
    if (outcome == read_outcome::skipped_damage) debug_real("error: %s: %s", input.name.c_str(), error.c_str());
    opened->report_end();
    return outcome != read_outcome::failed && outcome != read_outcome::skipped_damage;
}
