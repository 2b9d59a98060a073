// Every input of a run, checked before anything is written and then read
// in order through the demultiplexer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/capture_input.h"

class tcpdemux;
class progress_line;

// The reader this build reads with: libpcap, or the built-in one when
// built with -DBRISAND_READER=own.
const capture_reader &default_capture_reader();

struct planned_input {
    std::string name;                    // file, "-" for standard input, or interface
    bool live = false;                   // an interface (name empty: the first one)
    bool promiscuous = true;             // of an interface
    bool start_new_connections = true;   // false for an input given with -R
    uint64_t size_bytes = 0;             // of a regular file, else 0
    // Opened by the check and kept for the run: what can be read only once
    // (standard input, a pipe, an interface).
    std::unique_ptr<capture_input> kept;
};

class capture_inputs {
public:
    capture_inputs(const capture_reader &reader, const std::string &expression);

    void add_file(const std::string &name, bool start_new_connections);
    void add_device(const char *device, bool promiscuous);

    // Opens every input and checks its header, link type and the filter
    // on it; false, after the message, at the first that fails.
    bool check();
    // Reads every input in order, ending early on SIGINT or SIGTERM; false
    // when an input failed in a way the check could not foresee (the
    // message is shown, the remaining inputs are still read).
    bool process(tcpdemux &demux);

private:
    bool check_one(planned_input &input);
    std::unique_ptr<capture_input> open_input(planned_input &input, std::string *error);
    bool run_one(tcpdemux &demux, planned_input &input, progress_line &progress,
                 uint64_t bytes_before, uint64_t bytes_total);

    const capture_reader &reader;
    std::string expression;  // the filter; empty for none
    std::vector<planned_input> inputs;
    bool standard_input_taken = false;
};
