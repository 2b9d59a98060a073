// Diagnostics: every line carries the program name and process id, so the
// lines of several runs can be told apart, and is flushed at once so that
// nothing is lost before an exit or a crash.
#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/program.h"

int debug_level = 1;

namespace {

std::string debug_prefix;

const char *debug_prefix_text() {
    // Before init_debug there is no prefix yet; the program name stands in.
    return debug_prefix.empty() ? PROGRAM_NAME ": " : debug_prefix.c_str();
}

// Most messages fit here and need no allocation.
constexpr size_t message_buffer_bytes = 1024;

// The message with the prefix before each of its lines, in out.
void add_prefixed_lines(const char *text, std::string &out) {
    const char *prefix = debug_prefix_text();
    for (;;) {
        const char *end = strchr(text, '\n');
        out.append(prefix);
        out.append(text, end ? size_t(end - text) : strlen(text));
        out.push_back('\n');
        if (!end) return;
        text = end + 1;
    }
}

void write_prefixed(const char *text) {
    // The common case, one line that fits, is written without building a string.
    if (!strchr(text, '\n')) {
        fprintf(stderr, "%s%s\n", debug_prefix_text(), text);
        fflush(stderr);
        return;
    }
    std::string lines;
    add_prefixed_lines(text, lines);
    fwrite(lines.data(), 1, lines.size(), stderr);
    fflush(stderr);
}

}  // namespace

void init_debug(char *const *argv) {
    const char *name = argv && argv[0] ? argv[0] : PROGRAM_NAME;
    debug_prefix = std::string(name) + "[" + std::to_string(int(getpid())) + "]: ";
}

void print_debug_message(const char *fmt, va_list ap) {
    char buffer[message_buffer_bytes];
    va_list again;
    va_copy(again, ap);
    int needed = vsnprintf(buffer, sizeof buffer, fmt, ap);
    if (needed < 0) {
        write_prefixed(fmt);  // a format the C library refuses: at least its text
    } else if (size_t(needed) < sizeof buffer) {
        write_prefixed(buffer);
    } else {
        std::string text(size_t(needed) + 1, '\0');
        vsnprintf(&text[0], text.size(), fmt, again);
        write_prefixed(text.c_str());
    }
    va_end(again);
}

void debug_real(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_debug_message(fmt, ap);
    va_end(ap);
}

void report_failure(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_debug_message(fmt, ap);
    va_end(ap);
}
