#include "base/number_text.h"

#include <climits>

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
