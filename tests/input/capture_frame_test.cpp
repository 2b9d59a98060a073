// The neutral frame's time: fractions of either unit, carried into the
// seconds when a damaged record holds a whole second or more.
#include "input/capture_frame.h"

#include <gtest/gtest.h>

TEST(capture_frame, record_times_carry_whole_seconds) {
    struct time_case {
        int64_t sec, fraction, units;
        int64_t want_sec;
        uint32_t want_nsec;
        long want_usec;
    };
    const time_case cases[] = {
        {10, 0, 1000000, 10, 0, 0},
        {10, 999999, 1000000, 10, 999999000, 999999},
        {10, 1000000, 1000000, 11, 0, 0},
        {10, 4294967295, 1000000, 4304, 967295000, 967295},
        {10, -1, 1000000, 9, 999999000, 999999},
        {10, 123456789, 1000000000, 10, 123456789, 123456},
        {10, 1999999999, 1000000000, 11, 999999999, 999999},
        {0, 4294967295, 1000000000, 4, 294967295, 294967},
    };
    for (const time_case &test : cases) {
        SCOPED_TRACE(std::to_string(test.sec) + "." + std::to_string(test.fraction));
        uint8_t byte = 0;
        capture_frame frame = frame_from_record(test.sec, test.fraction, test.units, 1, 2, &byte);
        EXPECT_EQ(test.want_sec, frame.time.seconds);
        EXPECT_EQ(test.want_nsec, frame.time.nanoseconds);
        EXPECT_EQ(test.want_usec, long(frame.time.as_timeval().tv_usec));
        EXPECT_EQ(test.want_sec, int64_t(frame.time.as_timeval().tv_sec));
        EXPECT_EQ(1u, frame.caplen);
        EXPECT_EQ(2u, frame.wirelen);
        EXPECT_EQ(&byte, frame.bytes);
    }
}
