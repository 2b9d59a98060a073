// Diagnostics: every line carries the program name and process id, so the
// lines of several runs can be told apart, and is flushed at once so that
// nothing is lost before an exit or a crash.
#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/program.h"

int debug_level = 1;

static std::string debug_prefix;

void init_debug(char *const *argv) {
    const char *name = argv && argv[0] ? argv[0] : PROGRAM_NAME;
    debug_prefix = std::string(name) + "[" + std::to_string(int(getpid())) + "]";
}

void print_debug_message(const char *fmt, va_list ap) {
    // Before init_debug there is no prefix yet; the program name stands in.
    fprintf(stderr, "%s: ", debug_prefix.empty() ? PROGRAM_NAME : debug_prefix.c_str());
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    fflush(stderr);
}

void debug_real(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    print_debug_message(fmt, ap);
    va_end(ap);
}
