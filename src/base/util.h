// Leveled diagnostics on standard error and fatal errors.
#pragma once

#include <cstdarg>

void init_debug(char *const *argv);
void debug_real(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debug_message(const char *fmt, va_list ap);

typedef void (*signal_handler_t)(int);
signal_handler_t portable_signal(int signo, signal_handler_t handler);
// Ends the run as SIGTERM does (the reader stops, every flow gets its
// record, the report is closed), for a failure that makes going on useless.
void request_termination();
// Whether SIGINT or SIGTERM (or request_termination) asked the run to end.
bool termination_requested();
// Installs the SIGINT and SIGTERM handlers that end the run that way; at the
// start, so that a signal during start-up is not the default's kill.
void catch_termination_signals();

// Saturating atoi: the atoi reading (leading blanks, a sign, digits up to the
// first non-digit, 0 without digits), clamped to the range of long long so
// that a huge number is not undefined behaviour.
long long saturating_atoll(const char *text);
// The same, clamped to int.
int saturating_atoi(const char *text);
