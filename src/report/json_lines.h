// The JSON Lines report: one JSON object per line, each line handed to the
// kernel whole in one write, so a run killed at any moment leaves only whole
// lines; a line too long to hold (a flow of a million messages) goes in
// parts, as the XML report's record does. Owns its descriptor.
#pragma once

#include <string>
#include <vector>

#include "output/entry_refusal.h"

class output_directory;

class json_lines {
public:
    // "-" is standard output. Otherwise the file is opened as the XML report
    // is: anything but a regular file of one name (a symbolic link, a FIFO,
    // a device, a second name of another file) is refused, and
    // open_failure() says why, naming the path; nothing is written then.
    explicit json_lines(const std::string &path_);
    // A file in directory (path made with path_in_directory), opened the
    // same way; what names it in the refusal's message.
    json_lines(const output_directory &directory, const std::string &path_, const char *what);
    ~json_lines();
    const std::string &open_failure() const { return open_failure_text; }

    // Why path cannot be the JSON report, as xml::refusal; none when it can.
    static entry_refusal refusal(const std::string &path);

    // Writes the line and its line end. After a failure nothing more is
    // written; a file is cut back to its last whole line. A failure on
    // standard output (a reader that went away) asks the run to end, as a
    // failed console write does.
    void write_line(const std::string &line);
    // The start of a line that write_line() ends; a failure cuts the file
    // back to before it.
    void write_part(const std::string &part);
    bool failed() const { return write_errno != 0; }
    // Whole lines gathered up to this many bytes before they are written
    // together (0: each as it is made), as the XML report's records.
    size_t line_batch_bytes = 0;
    void write_gathered_lines();

    // Closes the file. False, after "<path>: write failed: <reason>" (or
    // "standard output: ..."), when a write or the close failed.
    bool close();

private:
    json_lines(const json_lines &) = delete;
    json_lines &operator=(const json_lines &) = delete;

    void note_failure(int error);
    void write_gathered_one_by_one();

    std::string path;                    // "-" for standard output
    int fd = -1;                         // -1 when not open or closed
    bool owns_fd = false;                // false for standard output
    unsigned long long whole_bytes = 0;  // bytes of the whole lines written
    unsigned long long part_bytes = 0;   // bytes of the line being written, before its end
    std::string gathered;                // whole lines not written yet
    std::vector<size_t> gathered_ends;   // where each of them ends in `gathered`
    int write_errno = 0;                 // the first failure's errno; 0 while none failed
    std::string open_failure_text;
};
