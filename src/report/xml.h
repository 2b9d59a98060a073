// Streaming writer of the EVXML report, with the provenance section.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stack>
#include <string>
#include <utility>
#include <vector>

#include "output/entry_refusal.h"

class output_directory;

// The processor identification registers the "cpuid" element is made from.
struct cpuid_registers {
    uint32_t leaf0_ebx = 0, leaf0_edx = 0, leaf0_ecx = 0;  // the vendor text
    uint32_t leaf1_eax = 0;                                // family, model, stepping
    uint32_t leaf1_ebx = 0;                                // brand, clflush, nproc, apicid
    uint32_t leaf80000006_ecx = 0;                         // L1 cache size
};

// An element of a record's inline part, where the report keeps its elements
// on one line each: its attributes in order, then its text and its
// children. Every value is escaped when it is written.
class xml_element {
public:
    explicit xml_element(const char *tag_) : tag(tag_) {}
    xml_element &attribute(const char *name, const std::string &value);
    xml_element &attribute(const char *name, unsigned long long value);
    xml_element &text(const std::string &value);
    xml_element &child(const xml_element &element);
    // Followed by a line end, as most of these elements have always been.
    xml_element &then_line_end() {
        line_end = true;
        return *this;
    }
    // "<tag a='v'>text<child/></tag>", or "<tag a='v'/>" with neither text
    // nor children.
    void append_markup(std::string &out) const;
    bool ends_line() const { return line_end; }

private:
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;  // escaped
    std::string escaped_text;
    bool has_text = false;  // written with an end tag, even when the text is empty
    std::vector<xml_element> children;
    bool line_end = false;
};

// What the "rusage" element says.
struct rusage_figures {
    struct timeval utime {};      // CPU time in user mode
    struct timeval stime {};      // CPU time in the kernel
    int64_t maxrss_kib = 0;       // peak resident memory
    struct timeval clocktime {};  // wall-clock time since the writer was made
    int64_t inblock = 0;          // blocks read by the file system
    int64_t oublock = 0;          // blocks written
};

class xml {
public:
    static const char *const xml_PRId64;  // "%lld"
    static const char *const xml_PRIu64;  // "%llu"

    xml();  // writes to standard output
    // Opens the report. When it cannot be opened, or is a symbolic link or
    // anything but a regular file (a FIFO would block the run, a link would
    // write through to its target), open_failure() says why, naming the
    // path, and nothing is written.
    // Another run writing the same report is refused too. The report is
    // opened in `directory`, where outfilename_ was made with
    // path_in_directory; without it, from the working directory.
    xml(const output_directory &directory, const std::string &outfilename_, bool makeDTD);
    xml(const std::string &outfilename_, bool makeDTD);
    // Empty when the report was opened.
    const std::string &open_failure() const { return open_failure_text; }
    virtual ~xml();

    // Why path cannot be the report although it exists (a symbolic link,
    // not a regular file, a file with other links), or none when it is a
    // regular file of one name, a directory (its open fails) or absent.
    static entry_refusal refusal(const output_directory &directory, const std::string &path);
    // Says so on standard error, naming the path, when refusal() has a
    // reason; true then.
    static bool report_refusal(const output_directory &directory, const std::string &path);
    static bool report_refusal(const std::string &path);
    static entry_refusal refusal(const std::string &path);
    // Opens path in directory for a report (what: "the report") and empties
    // it; -1, with the reason naming the path in failure, for anything but a
    // regular file of one name, or one another run holds. Without a
    // directory, from the working directory.
    static int open_report_file(const output_directory &directory, const std::string &path, const char *what,
                                std::string *failure);
    static int open_report_file(const std::string &path, const char *what, std::string *failure);

    // Closes the report. Returns false, after the message
    // "<report path>: write failed: <error text>", when any write or the
    // close itself failed, so the run can end with status 1.
    bool close();
    // Whole records gathered up to this many bytes before they are written
    // together (0: each as it is made). A run killed by SIGKILL then loses
    // the records gathered; each record written is still whole.
    size_t record_batch_bytes = 0;
    // Writes the records gathered so far.
    void write_gathered_records() { commit_at_top_level(true); }

    void push(const std::string &tag, const std::string &attribute);
    void push(const std::string &tag) { push(tag, ""); }
    void pop();
    void xmlout(const std::string &tag, const std::string &value, const std::string &attribute, bool escape_value);
    void xmlout(const std::string &tag, const std::string &value) { xmlout(tag, value, "", true); }
    void xmlout(const std::string &tag, int64_t value);
    void xmlout(const std::string &tag, uint64_t value);
    void xmlprintf(const std::string &tag, const std::string &attribute, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void tagout(const std::string &tag, const std::string &attribute);
    // Inline elements one after the other at the current depth, then a
    // line end; nothing for none.
    void inline_elements(const std::vector<xml_element> &elements);
    // The same one at a time, for a record whose elements are made while it
    // is written: inline_element() for each, then end_inline(), which writes
    // the line end (none when there was no element).
    void inline_element(const xml_element &element);
    void end_inline();
    void xmlcomment(const std::string &comment);
    void puts(const std::string &text);
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    static std::string xmlescape(const std::string &s);
    static std::string xmlstrip(const std::string &s);
    static std::string to8601(const struct timeval &tv);

    // Provenance.
    static std::string make_command_line(int argc, char *const *argv);
    void add_EVXML_creator(const std::string &program, const std::string &version, const std::string &svn_r,
                           const std::string &command_line);
    void add_EVXML_build_environment();
    void add_EVXML_execution_environment(const std::string &command_line);
#if defined(__x86_64__) || defined(__i386__)
    static void cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
#endif
    void add_cpuid();  // writes nothing where there is no CPUID instruction
    void add_cpuid(const cpuid_registers &registers);
    // Resource use at the end of the run, in a "rusage" element: "utime" and
    // "stime" (CPU seconds, user and system, with microseconds), "maxrss"
    // (peak resident memory, KiB), "clocktime" (wall-clock seconds since the
    // writer was made, with microseconds), "inblock" and "oublock" (blocks
    // read and written by the file system).
    void add_rusage();
    // The element with figures given, for a report made of others (a merge).
    void add_rusage(const rusage_figures &figures);

private:
    xml(const xml &) = delete;
    xml &operator=(const xml &) = delete;

    void spaces();
    void verify_tag(std::string tag);
    void write_raw(const char *text, size_t len);
    void write_text(const std::string &text) { write_raw(text.data(), text.size()); }
    void write_formatted(bool failure_to_stderr, const char *fmt, va_list ap);
    void flush();
    void note_whole_element(const std::string &closing);
    std::string closing_here() const;
    bool write_gathered_one_by_one(uint64_t batch_start);
    void commit_at_top_level(bool whatever_gathered = false);
    void abandon();
    void note_write_failure();
    // The report's path in messages; "standard output" for that writer.
    const char *shown_name() const { return outfilename.empty() ? "standard output" : outfilename.c_str(); }
    void end_at_whole_element();
    bool end_document_at(uint64_t offset, const std::string &closing);

    int fd = -1;                        // where everything goes; -1 once closed
    bool owns_fd = false;               // false for the standard-output writer
    std::string pending;                // text not yet handed to the kernel
    bool inline_open = false;           // inline elements written, their line end not yet
    std::set<std::string> tags;         // every tag name written, without a leading "/"
    std::stack<std::string> tag_stack;  // open elements, innermost on top
    struct timeval t0 {};               // wall-clock time the writer was made
    std::string outfilename;            // empty for the standard-output writer
    int write_errno = 0;                // errno of the first failed write, 0 while all succeeded
    // A report cut by a failed write ends after its last whole element just
    // inside the root, closed: where the last two such elements end, and the
    // end tags that close the document there.
    uint64_t written_bytes = 0;
    uint64_t whole_bytes = 0, earlier_whole_bytes = 0;
    std::string whole_closing, earlier_whole_closing;
    // Where each whole element just inside the root ends in `pending`,
    // while they are gathered (record_batch_bytes), and the end tags that
    // close the document there.
    struct gathered_end {
        size_t end;
        std::string closing;
    };
    std::vector<gathered_end> gathered_ends;
    bool abandoned = false;  // a fault in the writer's use: nothing more is written
    std::string open_failure_text;
};
