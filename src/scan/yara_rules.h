// YARA rules (--yara): compiled once through libyara from a file or a
// directory of them, then shared by every writer thread's scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/object_findings.h"

struct YR_RULES;

// A scan gives up after this long and says so: a rule of catastrophic
// backtracking must not hold a writer for the rest of the run.
constexpr int yara_scan_timeout_seconds = 20;
// A larger file is not scanned, and its record says so: libyara scans a
// file whole, and mapped gigabytes of flow file would cost their reading
// time on a writer thread each.
constexpr uint64_t default_yara_max_scan_bytes = uint64_t(256) << 20;
// A file matched by more rules records this many, and counts the rest.
constexpr size_t yara_max_recorded_matches = 64;

class yara_rules {
public:
    yara_rules();
    ~yara_rules();
    // Compiles the rules at path: a file, or every *.yar and *.yara file
    // under a directory, in name order. False, with every error as
    // "<file>:<line>: <message>" a line in *error; warnings go to
    // *warnings the same way.
    bool compile(const std::string &path, std::vector<std::string> *warnings, std::string *error);
    size_t rule_count() const;
    // The rules that match the bytes, into findings (yara_matches,
    // yara_skipped). Any thread.
    void scan(const uint8_t *bytes, size_t len, object_findings &findings) const;

private:
    yara_rules(const yara_rules &) = delete;
    yara_rules &operator=(const yara_rules &) = delete;
    bool initialized = false;
    YR_RULES *rules = nullptr;
};
