// Capture times: the carry of a damaged record's fraction, times before the
// epoch, the microseconds the reports show, order and whole-second steps.
#include "base/capture_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const int64_t usec = 1000000;
const int64_t nsec = 1000000000;

TEST(capture_time, a_stored_fraction_carries_its_whole_seconds) {
    struct carry_case {
        int64_t seconds, fraction, units;
        int64_t want_seconds;
        uint32_t want_nanoseconds;
    };
    const carry_case cases[] = {
        {10, 0, usec, 10, 0},
        {10, 999999, usec, 10, 999999000},
        {10, 1000000, usec, 11, 0},
        {10, 4294967295, usec, 4304, 967295000},  // the largest unsigned field of a record
        {10, 1999999999, nsec, 11, 999999999},
        // Below zero, from a reader that took the field as signed: borrowed from the seconds.
        {10, -1, usec, 9, 999999000},
        {10, -1000001, usec, 8, 999999000},
        {10, -1, nsec, 9, 999999999},
        // Times before the epoch keep a fraction that counts forward.
        {0, -1, usec, -1, 999999000},
        {-5, 250, usec, -5, 250000},
        // Absurd values neither overflow nor lose the fraction's order.
        {0, INT64_MIN, usec, INT64_MIN / usec - 1, uint32_t(usec + INT64_MIN % usec) * 1000},
        {INT64_MAX, usec, usec, INT64_MIN, 0},
    };
    for (const carry_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " and " + std::to_string(c.fraction) + "/" + std::to_string(c.units));
        const capture_time time = capture_time_of(c.seconds, c.fraction, c.units);
        EXPECT_EQ(c.want_seconds, time.seconds);
        EXPECT_EQ(c.want_nanoseconds, time.nanoseconds);
        EXPECT_LT(time.nanoseconds, uint32_t(capture_time::nanoseconds_per_second));
    }
}

TEST(capture_time, a_timeval_carries_as_a_microsecond_record_does) {
    struct timeval_case {
        time_t sec;
        long usec;
        time_t want_sec;
        long want_usec;
    };
    const timeval_case cases[] = {
        {1330837567, 999999, 1330837567, 999999},     {1330837567, 1000000, 1330837568, 0},
        {1330837567, 4294967295, 1330841861, 967295}, {1330837567, -1, 1330837566, 999999},
        {1330837567, -1000001, 1330837565, 999999},   {-1, 0, -1, 0},
    };
    for (const timeval_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.usec));
        const struct timeval stored = {c.sec, suseconds_t(c.usec)};
        const capture_time time = capture_time_of(stored);
        EXPECT_EQ(int64_t(c.want_sec), time.seconds);
        EXPECT_EQ(uint32_t(c.want_usec * 1000), time.nanoseconds);
        const struct timeval carried = carry_microseconds(stored);
        EXPECT_EQ(c.want_sec, carried.tv_sec);
        EXPECT_EQ(c.want_usec, long(carried.tv_usec));
    }
}

// The XML report and the page show microseconds: a nanosecond time is cut,
// never rounded up into the next microsecond or second.
TEST(capture_time, microseconds_are_the_nanoseconds_truncated) {
    struct shown_case {
        capture_time time;
        long want_usec;
        bool finer;
    };
    const shown_case cases[] = {
        {{5, 0}, 0, false},
        {{5, 123456000}, 123456, false},
        {{5, 123456789}, 123456, true},
        {{5, 999999999}, 999999, true},
        {{5, 7}, 0, true},
        {{-1, 999999999}, 999999, true},
    };
    for (const shown_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.time.seconds) + "." + std::to_string(c.time.nanoseconds));
        EXPECT_EQ(uint32_t(c.want_usec), c.time.microseconds());
        EXPECT_EQ(c.finer, c.time.finer_than_microseconds());
        const struct timeval tv = c.time.as_timeval();
        EXPECT_EQ(time_t(c.time.seconds), tv.tv_sec);
        EXPECT_EQ(c.want_usec, long(tv.tv_usec));
    }
}

TEST(capture_time, order_is_by_seconds_then_nanoseconds) {
    const capture_time in_order[] = {
        {INT64_MIN, 0}, {-2, 999999999}, {-1, 0}, {0, 0}, {0, 1}, {0, 1000}, {1, 0}, {INT64_MAX, 999999999},
    };
    const size_t count = sizeof in_order / sizeof in_order[0];
    for (size_t i = 0; i < count; i++) {
        for (size_t j = 0; j < count; j++) {
            SCOPED_TRACE(std::to_string(i) + " against " + std::to_string(j));
            EXPECT_EQ(i < j, in_order[i] < in_order[j]);
            EXPECT_EQ(i == j, in_order[i] == in_order[j]);
            EXPECT_EQ(i != j, in_order[i] != in_order[j]);
        }
    }
}

// The idle timeout counts the steps of the whole seconds, the fractions
// left out, so a flow ends at the same segment whatever the precision.
TEST(capture_time, whole_seconds_between_counts_the_seconds_fields) {
    struct step_case {
        capture_time earlier, later;
        int64_t want;
    };
    const step_case cases[] = {
        {{10, 900000000}, {11, 0}, 1},      {{10, 0}, {10, 999999999}, 0},
        {{11, 0}, {10, 900000000}, -1},     {{-2, 500}, {1, 0}, 3},
        {{1000, 0}, {1030, 999999999}, 30}, {{INT64_MIN, 0}, {INT64_MAX, 0}, -1},  // wraps rather than overflows
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.earlier.seconds) + " to " + std::to_string(c.later.seconds));
        EXPECT_EQ(c.want, whole_seconds_between(c.earlier, c.later));
    }
}

}  // namespace
