// Every input of a run, checked before anything is written and then read
// in order, each frame handed to the stages after the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/capture_input.h"

// Whether the run can decode frames of a link type; false, with *error
// naming the input, when it cannot.
typedef bool (*link_type_check)(int datalink_type, const char *input_name, std::string *error);

// The stages after the input, seen from the loop.
class input_consumer : public frame_receiver {
public:
    // An input starts being read: false, with *error, when its link type
    // has no decoder. Segments of flows not yet seen start new flows only
    // when start_new_connections.
    virtual bool start_input(int datalink_type, const std::string &name, bool start_new_connections,
                             std::string *error) = 0;
    // Every so many frames and after every read: the progress display's
    // moment, with the bytes read of all inputs and their total (0 when
    // not every input is a file).
    virtual void show_progress(uint64_t bytes_read, uint64_t bytes_total) = 0;
    // A message is about to be shown, or the reading has ended.
    virtual void erase_progress() = 0;

protected:
    ~input_consumer() = default;
};

// The reader this program reads with: libpcap, or the built-in one when
// built with -DBRISAND_READER=own (and in own-reader/brisand, which a
// libpcap build with its tests makes beside the program).
const capture_reader &default_capture_reader();

struct planned_input {
    std::string name;                   // file, "-" for standard input, or interface
    bool live = false;                  // an interface (name empty: the first one)
    bool promiscuous = true;            // of an interface
    bool start_new_connections = true;  // false for an input given with -R
    uint64_t size_bytes = 0;            // of a regular file, else 0
    // Opened by the check and kept for the run: what can be read only once
    // (standard input, a pipe, an interface).
    std::unique_ptr<capture_input> kept;
};

class capture_inputs {
public:
    capture_inputs(const capture_reader &reader, const std::string &expression,
                   const capture_open_options &options = capture_open_options());

    void add_file(const std::string &name, bool start_new_connections);
    void add_device(const char *device, bool promiscuous);

    // Opens every input and checks its header, link type and the filter
    // on it; false, after the message, at the first that fails.
    bool check(link_type_check decodable);
    // Reads every input in order into consumer, ending early on SIGINT or
    // SIGTERM; false when an input failed in a way the check could not
    // foresee (the message is shown, the remaining inputs are still read).
    bool process(input_consumer &consumer);

private:
    bool check_one(planned_input &input, link_type_check decodable);
    std::unique_ptr<capture_input> open_input(planned_input &input, std::string *error);
    // A file opened to be checked and opened again for the run: its embedded
    // secrets go to no listener.
    std::unique_ptr<capture_input> open_quietly(planned_input &input, std::string *error);
    bool run_one(input_consumer &consumer, planned_input &input, uint64_t bytes_before, uint64_t bytes_total);

    const capture_reader &reader;
    std::string expression;  // the filter; empty for none
    capture_open_options options;
    std::vector<planned_input> inputs;
    bool standard_input_taken = false;
};
