// Writes the bash completion script from its template and the option
// table, at build time, so completion offers exactly the options the
// parser takes.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/option_table.h"

namespace {

std::string words_of(const option_entry &entry) {
    std::string words = std::string("--") + entry.long_name;
    if (entry.code < first_long_only) words = std::string("-") + char(entry.code) + "|" + words;
    return words;
}

// The case patterns ("-r|--read|-R|--finish") of each kind of argument,
// and every option word for the list offered after a dash.
std::map<std::string, std::string> placeholder_values() {
    std::map<option_argument, std::string> patterns;
    std::string every_option;
    for (const option_entry &entry : option_table()) {
        std::string &pattern = patterns[entry.argument];
        if (entry.argument != option_argument::none) pattern += (pattern.empty() ? "" : "|") + words_of(entry);
        if (entry.code < first_long_only)
            every_option += std::string(every_option.empty() ? "" : " ") + "-" + char(entry.code);
        every_option += std::string(" --") + entry.long_name;
    }
    // An empty case pattern is a syntax error: a kind without options
    // gets one that no word matches.
    auto or_never = [&](option_argument kind) {
        return patterns[kind].empty() ? std::string("__brisand_none__") : patterns[kind];
    };
    return {
        {"@CAPTURE_FILE_OPTIONS@", or_never(option_argument::capture_file)},
        {"@FILE_OPTIONS@", or_never(option_argument::file)},
        {"@DIRECTORY_OPTIONS@", or_never(option_argument::directory)},
        {"@INTERFACE_OPTIONS@", or_never(option_argument::interface)},
        {"@VALUE_OPTIONS@", or_never(option_argument::value)},
        {"@OPTIONS@", every_option},
    };
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        fprintf(stderr, "%s: cannot read the template\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    for (const auto &[placeholder, value] : placeholder_values()) {
        for (size_t at; (at = script.find(placeholder)) != std::string::npos;)
            script.replace(at, placeholder.size(), value);
    }
    std::ofstream out(argv[2]);
    out << script;
    if (!out.flush()) {
        fprintf(stderr, "%s: cannot write the script\n", argv[2]);
        return 1;
    }
    return 0;
}
