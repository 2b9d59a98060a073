// The command line: read into one run_settings and checked whole before
// anything is done, so that a refusal changes nothing on disk.
#pragma once

#include <cstdio>
#include <string>

#include "app/run_settings.h"

// What main does with the command line.
enum class command_line_action {
    run,                // the settings are whole and checked
    show_usage,         // -h: the usage text on standard error, status 0
    show_help,          // --help: the usage text on standard output, status 0
    show_version,       // -V: the version, status 1
    show_version_long,  // --version: the version, status 0
    list_interfaces,    // -D: the interfaces a live capture can open, status 0
    usage_error,        // an option was refused, with its message: a pointer to --help, status 1
    refuse,             // the options cannot run as given: the refusal, status 1
    merge,              // --merge: the shards' reports into one
};

struct command_line {
    command_line_action action = command_line_action::run;
    run_settings settings;  // as far as the options were read
    std::string refusal;    // with refuse: the message, without its newline
};

// Reads the options in order. A message about an option is shown when it
// is read, at the debug level in force at that point; what depends on
// several options is checked once all are read.
command_line parse_command_line(int argc, char **argv);

// argv[0], or the program's own name without one.
std::string program_name(int argc, char **argv);

// The usage text, showing the values settings hold (-m, -T, -F as read so far).
void print_usage(const run_settings &settings, const std::string &program, FILE *out);

// After a refused option's own message: where the whole usage is.
void print_help_pointer();
