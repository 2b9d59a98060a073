// Leveled diagnostics on standard error, and the number readers the options use.
#pragma once

#include <cstdarg>

void init_debug(char *const *argv);
void debug_real(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debug_message(const char *fmt, va_list ap);

typedef void (*signal_handler_t)(int);
signal_handler_t portable_signal(int signo, signal_handler_t handler);

// Saturating atoi: the atoi reading (leading blanks, a sign, digits up to the
// first non-digit, 0 without digits), clamped to the range of long long so
// that a huge number is not undefined behaviour.
long long saturating_atoll(const char *text);
// The same, clamped to int.
int saturating_atoi(const char *text);
