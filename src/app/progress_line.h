// A one-line status display on a terminal for runs that take a while:
// bytes read (of the total, with the time left, when the inputs are files
// of known size; a rate otherwise), packets, open flows and files written,
// redrawn a few times a second and erased at the end.
#pragma once

#include <cstdint>
#include <string>

struct progress_counts {
    uint64_t bytes_read = 0;   // from the inputs' sources (compressed bytes for compressed files)
    uint64_t bytes_total = 0;  // of every input; 0 when one of them has no size (pipe, interface)
    uint64_t packets = 0;
    uint64_t open_flows = 0;
    uint64_t files_written = 0;
};

// The line's text after `elapsed_seconds` of the run.
std::string progress_text(const progress_counts &counts, double elapsed_seconds);

class progress_line {
public:
    // Shows nothing unless `wanted` and fd is a terminal.
    progress_line(int fd, bool wanted);
    ~progress_line() { erase(); }

    // True when the line should be redrawn now: the run has lasted more
    // than a second and the last drawing is old enough.
    bool due();
    void draw(const progress_counts &counts);
    // Removes the line, so what follows starts on a clean line.
    void erase();

private:
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    int fd;
    bool enabled;
    bool shown = false;         // a line is on the terminal now
    unsigned width_chars = 80;  // of the terminal; longer text would wrap
    double start_seconds = 0;   // monotonic clock at the start
    double last_draw_seconds = 0;
};
