// One captured frame as every reader hands it on: the link-layer decoders
// and the input loop see only this, never a reader's own record types, so
// any reader (libpcap, the built-in savefile reader) can feed them.
#pragma once

#include <sys/time.h>

#include <cstdint>

struct capture_frame {
    int64_t ts_sec = 0;             // capture time, whole seconds since the epoch
    uint32_t ts_nsec = 0;           // and nanoseconds within that second (below 1e9)
    uint32_t caplen = 0;            // bytes present at bytes
    uint32_t wirelen = 0;           // length of the frame on the wire
    const uint8_t *bytes = nullptr; // the captured bytes; valid for the call only

    // The time at the report's microsecond precision (truncated, as
    // libpcap does when it reads a nanosecond file at microseconds).
    struct timeval time_us() const {
        struct timeval tv;
        tv.tv_sec = time_t(ts_sec);
        tv.tv_usec = suseconds_t(ts_nsec / 1000);
        return tv;
    }
    // What the nanoseconds add to time_us(): 0 for a microsecond capture.
    uint16_t ns_past_us() const { return uint16_t(ts_nsec % 1000); }
};

// A frame from a record whose time is seconds and a fraction in units of
// 1/units_per_second (1e6 for microsecond records, 1e9 for nanosecond
// ones). A damaged record's fraction can be a whole second or more: it is
// carried into the seconds, so every later time is a well-formed one.
inline capture_frame frame_from_record(int64_t sec, int64_t fraction, int64_t units_per_second,
                                       uint32_t caplen, uint32_t wirelen, const uint8_t *bytes) {
    int64_t carry = fraction >= 0 ? fraction / units_per_second
                                  : -((units_per_second - 1 - fraction) / units_per_second);
    capture_frame frame;
    frame.ts_sec = sec + carry;
    frame.ts_nsec = uint32_t((fraction - carry * units_per_second) * (1000000000 / units_per_second));
    frame.caplen = caplen;
    frame.wirelen = wirelen;
    frame.bytes = bytes;
    return frame;
}
