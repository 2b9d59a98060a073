#include "app/option_table.h"

#include "input/input_settings.h"
#include "tls/tls_settings.h"

namespace {

using arg = option_argument;

// The letters keep the meaning they always had; each long name says what
// its letter does.
const std::vector<option_entry> entries = {
    {'a', "all", arg::none, nullptr, nullptr},
    {'A', "after", arg::value, "letters", nullptr},
    {'b', "max-bytes", arg::value, "bytes", nullptr},
    {'B', "binary", arg::none, nullptr, nullptr},
    {'c', "console", arg::none, nullptr, nullptr},
    {'C', "console-bare", arg::none, nullptr, nullptr},
    {'d', "debug", arg::value, "level", nullptr},
    {'D', "list-interfaces", arg::none, nullptr, nullptr},
    {'e', "color", arg::none, nullptr, nullptr},
    {'E', "max-decoded-bytes", arg::value, "bytes", nullptr},
    {'f', "max-fds", arg::value, "count", nullptr},
    {'F', "format", arg::value, "letters", nullptr},
    {'h', "help", arg::none, nullptr, nullptr},
    {'i', "interface", arg::interface, "iface", nullptr},
    {'I', "idle-timeout", arg::value, "seconds", nullptr},
    {'j', "writer-threads", arg::value, "count", nullptr},
    {'L', "lock", arg::value, "semlock", nullptr},
    {'m', "min-skip", arg::value, "bytes", nullptr},
    {'M', "fragment-memory", arg::value, "MiB", nullptr},
    {'o', "output", arg::directory, "outdir", nullptr},
    {'p', "no-promiscuous", arg::none, nullptr, nullptr},
    {'P', "keep-after-fin", arg::none, nullptr, nullptr},
    {'r', "read", arg::capture_file, "file", nullptr},
    {'R', "finish", arg::capture_file, "file", nullptr},
    {'s', "strip", arg::none, nullptr, nullptr},
    {'T', "template", arg::value, "template", nullptr},
    {'v', "verbose", arg::none, nullptr, nullptr},
    {'V', "version", arg::none, nullptr, nullptr},
    {'X', "report", arg::file, "xmlfile", nullptr},
    {'Z', "no-decoding", arg::none, nullptr, nullptr},
    {tls_keylog_option, "tls-keylog", arg::file, "file", "TLS secrets in NSS key log format (may be repeated)"},
    {shard_option, "shard", arg::value, "K/N", "keep only the connections of shard K of N"},
    {merge_option, "merge", arg::file, "OUT.xml", "merge the shards' reports given after it"},
    {zstd_window_max_option, "zstd-window-max", arg::value, "MiB",
     "largest zstd window of a compressed capture (default 2048 MiB)"},
    {fanout_option, "fanout", arg::value, "N", "flow files and their objects in N subdirectories (1 to 4096)"},
    {json_report_option, "json", arg::file, "file", "JSON Lines report beside the XML one ('-': standard output)"},
    {community_id_seed_option, "community-id-seed", arg::value, "N",
     "seed of the records' Community ID, 0..65535 (default 0)"},
    {html_index_option, "html", arg::file, "file", "an HTML index of the run, written at its end"},
    {tls_keylog_max_option, "tls-keylog-max", arg::value, "MiB", "largest --tls-keylog file read (default 1024 MiB)"},
    {hash_option, "hash", arg::value, "md5,sha1,sha256", "the digests of flow files (-FM) and objects (default md5)"},
    {identify_option, "identify", arg::none, nullptr, "tell each carved body's type with libmagic (costly)"},
    {tls_rsa_key_option, "tls-rsa-key", arg::file, "file",
     "a TLS server's RSA private key (PEM), for RSA key exchange (may be repeated)"},
    {zeek_logs_option, "zeek-logs", arg::directory, "DIR", "conn.log, http.log, ssl.log, files.log in Zeek's format"},
    {zeek_logs_json_option, "zeek-logs-json", arg::directory, "DIR", "the same logs in Zeek's JSON form"},
    {overlap_option, "overlap", arg::value, "first|last",
     "which copy of retransmitted bytes a flow file keeps (default last)"},
    {overlap_bytes_option, "overlap-bytes", arg::none, nullptr,
     "the losing copies of differing retransmissions into <flow>-OVERLAP"},
};

static_assert(default_zstd_window_max_bytes == 2048ull << 20, "the usage line of --zstd-window-max names its default");
static_assert(default_key_log_max_bytes == 1024ull << 20, "the usage line of --tls-keylog-max names its default");

bool has_letter(const option_entry &entry) { return entry.code < first_long_only; }

}  // namespace

const std::vector<option_entry> &option_table() { return entries; }

std::string short_option_string() {
    std::string letters;
    for (const option_entry &entry : entries) {
        if (!has_letter(entry)) continue;
        letters += char(entry.code);
        if (entry.argument != option_argument::none) letters += ':';
    }
    return letters;
}

std::vector<struct option> long_option_array() {
    std::vector<struct option> array;
    for (const option_entry &entry : entries) {
        int has_arg = entry.argument == option_argument::none ? no_argument : required_argument;
        array.push_back({entry.long_name, has_arg, nullptr, entry.code});
    }
    array.push_back({nullptr, 0, nullptr, 0});
    return array;
}

std::string long_option_usage() {
    std::vector<std::string> items;
    for (const option_entry &entry : entries)
        if (has_letter(entry)) items.push_back(std::string("--") + entry.long_name + " (-" + char(entry.code) + ")");
    const size_t widest_line_chars = 79;
    const std::string indent = "        ";
    std::string text = "long names of the options above:\n";
    std::string line = indent;
    for (size_t i = 0; i < items.size(); i++) {
        std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        if (line.size() > indent.size() && line.size() + 1 + item.size() > widest_line_chars) {
            text += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + item;
    }
    text += line + "\n";
    for (const option_entry &entry : entries) {
        if (has_letter(entry)) continue;
        std::string head = indent + "--" + entry.long_name;
        if (entry.argument_name) head += std::string(" ") + entry.argument_name;
        text += head + " : " + entry.summary + "\n";
    }
    return text;
}
