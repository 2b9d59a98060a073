// The fuzz targets' descriptor check: it must stop a run that leaks or
// closes a descriptor, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../../fuzz/fuzz_scratch.h"

namespace {

int open_null() {
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
}

// libFuzzer opens the pipes to llvm-symbolizer between runs, the first
// time it prints a new function: no run opened them.
TEST(descriptor_watch, passes_descriptors_opened_between_runs) {
    {
        descriptor_watch run;
        run.check_unchanged();
    }
    int between_runs = open_null();
    {
        descriptor_watch run;
        run.check_unchanged();
    }
    close(between_runs);
    {
        descriptor_watch run;
        run.check_unchanged();
    }
}

TEST(descriptor_watch, passes_a_run_that_closes_what_it_opened) {
    descriptor_watch run;
    close(open_null());
    run.check_unchanged();
}

TEST(descriptor_watch_death, stops_a_run_that_leaves_a_descriptor_open) {
    EXPECT_DEATH(
        {
            descriptor_watch run;
            open_null();
            run.check_unchanged();
        },
        "descriptor [0-9]+ \\(/dev/null\\) was left open by the run");
}

TEST(descriptor_watch_death, stops_a_run_that_closes_a_descriptor_it_did_not_open) {
    int before = open_null();
    EXPECT_DEATH(
        {
            descriptor_watch run;
            close(before);
            run.check_unchanged();
        },
        "was closed by the run, which did not open it");
    close(before);
}

}  // namespace
