// Termination: a request stops the input being read, now or as soon as one
// is set, is told once, and a second signal during the end exits at once.
// The state is the process's and never goes back, so every case runs in a
// child of its own.
#include "base/termination.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "base/diagnostics.h"

namespace {

// Counts its stops; `on_stop` runs inside the stop, where a signal handler
// may have called it.
class counting_input : public stoppable_input {
public:
    void break_loop() override {
        stops++;
        if (on_stop) on_stop();
    }
    volatile int stops = 0;
    void (*on_stop)() = nullptr;
};

// Runs body in a child, which exits with the status body returns; each
// fault found returns its own status, so the failure says which. A child
// caught in a loop of signals is killed by the alarm instead of hanging
// the test.
int run_child(int (*body)()) {
    alarm(10);
    return body();
}
void expect_in_child(int (*body)()) { EXPECT_EXIT(exit(run_child(body)), ::testing::ExitedWithCode(0), ""); }

TEST(termination_death, a_request_stops_the_input_being_read_once) {
    expect_in_child([] {
        counting_input first, second;
        set_input_being_read(&first);
        if (termination_requested()) return 1;
        if (first.stops != 0) return 2;
        request_termination();
        if (first.stops != 1 || !termination_requested()) return 3;
        request_termination();  // already under way
        if (first.stops != 1) return 4;
        set_input_being_read(nullptr);
        set_input_being_read(&second);  // the next input stops at once
        if (second.stops != 1 || first.stops != 1) return 5;
        if (!termination_requested()) return 6;
        return 0;
    });
}

TEST(termination_death, no_input_set_is_stopped_before_a_request_or_after_it_is_cleared) {
    expect_in_child([] {
        counting_input input;
        set_input_being_read(&input);
        set_input_being_read(nullptr);
        request_termination();  // nothing is being read
        return input.stops == 0 && termination_requested() ? 0 : 1;
    });
}

// Each signal records the request, stops the input and lets the run end
// through its normal end.
TEST(termination_death, a_first_signal_stops_the_input_and_the_run_goes_on) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        static int sent;
        sent = signo;
        expect_in_child([] {
            catch_termination_signals();
            counting_input input;
            set_input_being_read(&input);
            raise(sent);
            return input.stops == 1 && termination_requested() ? 0 : 1;
        });
    }
}

int say_terminating_at_level_one() {
    char name[] = "brisand-test";
    char *argv[] = {name, nullptr};
    init_debug(argv);
    debug_level = 1;
    if (termination_requested()) return 1;  // nothing to say before a request
    request_termination();
    for (int i = 0; i < 3; i++)
        if (!termination_requested()) return 2;
    return 0;
}

int say_nothing_at_level_zero() {
    debug_level = 0;
    request_termination();
    return termination_requested() ? 0 : 1;
}

TEST(termination_death, terminating_is_said_once_at_level_one_with_the_program_prefix) {
    EXPECT_EXIT(exit(run_child(say_terminating_at_level_one)), ::testing::ExitedWithCode(0),
                ::testing::MatchesRegex("brisand-test\\[[0-9]+\\]: terminating\n"));
    EXPECT_EXIT(exit(run_child(say_nothing_at_level_zero)), ::testing::ExitedWithCode(0),
                ::testing::MatchesRegex(""));  // nothing at all
}

// A second signal while the first is being handled (raised from inside
// the stop the first one made), or once the end is under way, exits with
// status 0 at once: code after it never runs.
TEST(termination_death, a_second_signal_exits_at_once_with_status_zero) {
    struct {
        const char *what;
        void (*first)();
        void (*during_stop)();
        void (*after)();
    } cases[] = {
        {"SIGTERM within SIGTERM's handling", [] { raise(SIGTERM); }, [] { raise(SIGTERM); }, nullptr},
        {"SIGINT within SIGTERM's handling", [] { raise(SIGTERM); }, [] { raise(SIGINT); }, nullptr},
        {"SIGTERM after SIGINT", [] { raise(SIGINT); }, nullptr, [] { raise(SIGTERM); }},
        {"SIGINT after the program's own request", [] { request_termination(); }, nullptr, [] { raise(SIGINT); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        static void (*first)(), (*during_stop)(), (*after)();
        first = c.first;
        during_stop = c.during_stop;
        after = c.after;
        expect_in_child([] {
            catch_termination_signals();
            counting_input input;
            input.on_stop = during_stop;
            set_input_being_read(&input);
            first();
            if (after) after();
            return 3;  // not reached
        });
    }
}

}  // namespace
