// Diagnostics: every line carries the program name and process id, so the
// lines of several runs can be told apart, and is flushed at once so that
// nothing is lost before an exit or a crash.
#include "base/util.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/diagnostics.h"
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

signal_handler_t portable_signal(int signo, signal_handler_t handler) {
    struct sigaction action, previous;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, &previous) != 0) return SIG_ERR;
    return previous.sa_handler;
}

long long saturating_atoll(const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? 0ULL - (unsigned long long)LLONG_MIN : LLONG_MAX;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = unsigned(*p - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return (long long)magnitude;
    return magnitude == limit ? LLONG_MIN : -(long long)magnitude;
}

int saturating_atoi(const char *text) {
    long long value = saturating_atoll(text);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}
