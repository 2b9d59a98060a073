// The TLS stage's part of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest key log read (--tls-keylog-max): a key log is text of some
// hundred bytes per connection, and a device or a capture given by mistake
// must not hold the run's start.
constexpr uint64_t default_key_log_max_bytes = uint64_t(1) << 30;
// The most --tls-keylog-max takes, in MiB: 1 TiB.
constexpr uint64_t most_key_log_max_mebibytes = uint64_t(1) << 20;

struct tls_settings {
    // --tls-keylog, in command-line order: NSS key logs (as SSLKEYLOGFILE
    // writes them), each loaded once before anything is written.
    std::vector<std::string> key_log_files;
    uint64_t key_log_max_bytes = default_key_log_max_bytes;  // --tls-keylog-max, for each file
};
