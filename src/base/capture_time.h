// Times as captures store them, made well-formed before they are shown.
#pragma once

#include <sys/time.h>

// A capture's time as stored may hold a microsecond field of a million or
// more (or below zero, from a reader that took it as signed): the whole
// seconds in it belong to tv_sec, so the time prints as a real one.
inline struct timeval carry_microseconds(struct timeval tv) {
    const long usec_per_second = 1000000;
    long long usec = (long long)tv.tv_usec;
    long long carried = usec / usec_per_second;
    usec %= usec_per_second;
    if (usec < 0) {
        usec += usec_per_second;
        carried--;
    }
    tv.tv_sec += time_t(carried);
    tv.tv_usec = suseconds_t(usec);
    return tv;
}
