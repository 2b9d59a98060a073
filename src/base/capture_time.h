// Capture times at the nanoseconds a capture may give, made well-formed once
// where they are read, and shown at microseconds where the output does.
#pragma once

#include <sys/time.h>

#include <cstdint>

struct capture_time {
    static constexpr int64_t nanoseconds_per_second = 1000000000;

    int64_t seconds = 0;       // whole seconds since the epoch; below 0 before it
    uint32_t nanoseconds = 0;  // past seconds, always below nanoseconds_per_second

    uint32_t microseconds() const { return nanoseconds / 1000; }
    // A microsecond capture's times never are: their text keeps six digits.
    bool finer_than_microseconds() const { return nanoseconds % 1000 != 0; }
    // The time at the XML report's microseconds, truncated (as libpcap
    // reads a nanosecond file at microseconds).
    struct timeval as_timeval() const {
        struct timeval tv;
        tv.tv_sec = time_t(seconds);
        tv.tv_usec = suseconds_t(microseconds());
        return tv;
    }
};

inline bool operator==(const capture_time &a, const capture_time &b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
inline bool operator!=(const capture_time &a, const capture_time &b) { return !(a == b); }
inline bool operator<(const capture_time &a, const capture_time &b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// How many seconds the clock's whole seconds went on from earlier to later
// (the fractions left out, so 10.9 to 11.0 is one): what the idle timeout
// counts.
inline int64_t whole_seconds_between(const capture_time &earlier, const capture_time &later) {
    return int64_t(uint64_t(later.seconds) - uint64_t(earlier.seconds));
}

// A time stored as seconds and a fraction in units of 1/units_per_second
// (1e6 for microsecond records, 1e9 for nanosecond ones; a divisor of 1e9).
// A damaged record's fraction can be a whole second or more, or below zero
// from a reader that took it as signed: the whole seconds in it belong to
// the seconds, so the time is a real one. The sum wraps rather than
// overflows on a record of absurd seconds.
inline capture_time capture_time_of(int64_t seconds, int64_t fraction, int64_t units_per_second) {
    int64_t carried = fraction / units_per_second;
    int64_t rest = fraction % units_per_second;
    if (rest < 0) {
        rest += units_per_second;
        carried--;
    }
    capture_time time;
    time.seconds = int64_t(uint64_t(seconds) + uint64_t(carried));
    time.nanoseconds = uint32_t(rest * (capture_time::nanoseconds_per_second / units_per_second));
    return time;
}

// A timeval as a reader or the clock gives it, its microseconds carried.
inline capture_time capture_time_of(const struct timeval &tv) {
    const int64_t usec_per_second = 1000000;
    return capture_time_of(int64_t(tv.tv_sec), int64_t(tv.tv_usec), usec_per_second);
}

// A timeval made well-formed before it is shown.
inline struct timeval carry_microseconds(const struct timeval &tv) { return capture_time_of(tv).as_timeval(); }
