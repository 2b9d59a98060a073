// Sets the diagnostics threshold for one scope of a test and puts the
// previous one back, so a test's level never leaks into the next test.
#pragma once

#include "base/diagnostics.h"

class debug_level_guard {
public:
    explicit debug_level_guard(int level) : saved(debug_level) { debug_level = level; }
    ~debug_level_guard() { debug_level = saved; }
    debug_level_guard(const debug_level_guard &) = delete;
    debug_level_guard &operator=(const debug_level_guard &) = delete;

private:
    int saved;
};
