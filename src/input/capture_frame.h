// One captured frame as every reader hands it on: the link-layer decoders
// and the input loop see only this, never a reader's own record types, so
// any reader (libpcap, the built-in savefile reader) can feed them.
#pragma once

#include <cstdint>

#include "base/capture_time.h"

struct capture_frame {
    capture_time time;               // capture time, well-formed
    uint32_t caplen = 0;             // bytes present at bytes
    uint32_t wirelen = 0;            // length of the frame on the wire
    const uint8_t *bytes = nullptr;  // the captured bytes; valid for the call only
};

// A frame from a record whose time is seconds and a fraction in units of
// 1/units_per_second (1e6 for microsecond records, 1e9 for nanosecond
// ones), the fraction carried into the seconds as capture_time_of does.
inline capture_frame frame_from_record(int64_t sec, int64_t fraction, int64_t units_per_second, uint32_t caplen,
                                       uint32_t wirelen, const uint8_t *bytes) {
    capture_frame frame;
    frame.time = capture_time_of(sec, fraction, units_per_second);
    frame.caplen = caplen;
    frame.wirelen = wirelen;
    frame.bytes = bytes;
    return frame;
}
