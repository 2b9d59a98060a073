// What the input stage reads and how: the command line's part for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest window a zstd frame may ask for (the format's limit on
// 64-bit hosts, what zstd --long=31 writes), and the default bound on it:
// a capture compressed with the widest window is read unless the user
// lowers the bound (--zstd-window-max) to spare the memory a window takes.
constexpr uint64_t zstd_largest_window_bytes = uint64_t(1) << 31;
constexpr uint64_t default_zstd_window_max_bytes = zstd_largest_window_bytes;

struct input_settings {
    std::vector<std::string> capture_files;    // -r, in command-line order
    std::vector<std::string> finishing_files;  // -R, in command-line order: only finish connections
    std::optional<std::string> device;         // -i; none for the system's default interface
    bool promiscuous = true;                   // -p clears
    std::string filter_expression;             // the words after the options, joined by spaces
    uint64_t zstd_window_max_bytes = default_zstd_window_max_bytes;  // --zstd-window-max
};
