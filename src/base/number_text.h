// Numbers read from the command line as C's atoi reads them, but never
// past the range of their type.
#pragma once

// Saturating atoi: the atoi reading (leading blanks, a sign, digits up to the
// first non-digit, 0 without digits), clamped to the range of long long so
// that a huge number is not undefined behaviour.
long long saturating_atoll(const char *text);
// The same, clamped to int.
int saturating_atoi(const char *text);
