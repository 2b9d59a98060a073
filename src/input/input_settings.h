// What the input stage reads and how: the command line's part for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct input_settings {
    std::vector<std::string> capture_files;    // -r, in command-line order
    std::vector<std::string> finishing_files;  // -R, in command-line order: only finish connections
    std::optional<std::string> device;         // -i; none for the system's default interface
    bool promiscuous = true;                   // -p clears
    std::string filter_expression;             // the words after the options, joined by spaces
};
