// Every option the command line takes, in one table: the parser builds its
// getopt strings from it, the usage text lists the long names from it, and
// the shell completion and the man page's check read it too, so none of
// them can name an option the others do not know.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

// Codes of the options that have only a long name: above every letter, so
// getopt_long hands them back as values no short option can take.
enum long_only_option : int {
    first_long_only = 256,
    tls_keylog_option = first_long_only,  // --tls-keylog FILE
    shard_option,                         // --shard K/N
    merge_option,                         // --merge OUT REPORT...
    zstd_window_max_option,               // --zstd-window-max MiB
    fanout_option,                        // --fanout N
    json_report_option,                   // --json FILE
    community_id_seed_option,             // --community-id-seed N
    html_index_option,                    // --html FILE
    tls_keylog_max_option,                // --tls-keylog-max MiB
    hash_option,                          // --hash md5,sha1,sha256
    identify_option,                      // --identify
    tls_rsa_key_option,                   // --tls-rsa-key FILE
    zeek_logs_option,                     // --zeek-logs DIR
    zeek_logs_json_option,                // --zeek-logs-json DIR
    overlap_option,                       // --overlap first|last
    overlap_bytes_option,                 // --overlap-bytes
};

// What an option's argument names, for completion.
enum class option_argument {
    none,          // a switch
    value,         // a number, letters or a template
    capture_file,  // a capture to read
    file,          // any file, read or written
    directory,     // a directory
    interface,     // a network interface
};

struct option_entry {
    int code;               // the letter, or a long_only_option code
    const char *long_name;  // without the leading "--"
    option_argument argument;
    const char *argument_name;  // as the usage text and man page show it; nullptr for a switch
    const char *summary;        // the usage line of an option without a letter;
                                // nullptr for letters, whose lines are the fixed usage text
};

const std::vector<option_entry> &option_table();

// getopt's option string: the letters, ":" after those that take an
// argument. No "+": as with tcpdump, options may follow the filter
// expression's words, and "--" ends the options.
std::string short_option_string();

// getopt_long's array, ending with the zero entry it needs.
std::vector<struct option> long_option_array();

// The usage text's block of long names ("--read (-r)" ...) and the lines
// of the options without a letter.
std::string long_option_usage();
