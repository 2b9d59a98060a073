// The secrets of TLS sessions from NSS key logs (the format SSLKEYLOGFILE
// makes browsers, curl and OpenSSL write), looked up by the session's client
// random. Keys come from files given on the command line and from key-log
// text embedded in a capture (a pcapng Decryption Secrets Block), which may
// arrive while writer threads are already looking keys up.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "tls/tls_settings.h"

constexpr size_t tls_client_random_bytes = 32;
constexpr size_t tls12_master_secret_bytes = 48;
// The longest secret a line may carry: a TLS 1.3 traffic secret is as long
// as the suite's hash, 32 bytes for SHA-256 (and SM3) or 48 for SHA-384.
constexpr size_t tls_max_secret_bytes = 48;
// A valid line is at most about 200 bytes; anything much longer is not a
// key and is skipped without being held in memory.
constexpr size_t tls_key_log_max_line_bytes = 1024;
// Malformed lines named per source; the rest are counted and summed up in
// one message, so a hostile embedded block cannot flood standard error.
constexpr size_t tls_key_log_max_messages_per_source = 100;

// The labels a key log line may carry that this program uses.
enum class tls_secret_label : uint8_t {
    client_random,                    // CLIENT_RANDOM: the TLS 1.2 (and earlier) master secret
    client_early_traffic_secret,      // CLIENT_EARLY_TRAFFIC_SECRET: TLS 1.3 0-RTT data
    client_handshake_traffic_secret,  // CLIENT_HANDSHAKE_TRAFFIC_SECRET
    server_handshake_traffic_secret,  // SERVER_HANDSHAKE_TRAFFIC_SECRET
    client_traffic_secret_0,          // CLIENT_TRAFFIC_SECRET_0: first client application secret
    server_traffic_secret_0,          // SERVER_TRAFFIC_SECRET_0: first server application secret
};

// Every label, in the enum's order.
extern const tls_secret_label tls_secret_labels[6];

// The label as key logs write it ("CLIENT_RANDOM").
const char *tls_secret_label_name(tls_secret_label label);

using tls_client_random = std::array<uint8_t, tls_client_random_bytes>;

// One secret, held by value so that a lookup hands out a copy and nothing
// points into the store.
struct tls_secret {
    std::array<uint8_t, tls_max_secret_bytes> bytes{};
    uint8_t len = 0;  // bytes used: 48 for a master secret, 32 or 48 for a TLS 1.3 secret
    bool operator==(const tls_secret &other) const {
        return len == other.len && std::equal(bytes.begin(), bytes.begin() + len, other.bytes.begin());
    }
};

// What reading key-log text found, line by line.
struct tls_key_log_counts {
    uint64_t lines = 0;              // lines read, whatever they held
    uint64_t keys = 0;               // keys taken into the store
    uint64_t comments_or_blank = 0;  // "#" lines and lines of white space only
    uint64_t unknown_labels = 0;     // well-formed lines of a label not used here (EXPORTER_SECRET)
    uint64_t malformed = 0;          // lines that are no key; each named in a message
    uint64_t duplicates = 0;         // a label and random already held: the first stays
    uint64_t conflicting = 0;        // of the duplicates, those with another secret than the first

    tls_key_log_counts &operator+=(const tls_key_log_counts &other);
};

// What one line of a key log is.
enum class tls_key_log_line_kind {
    key,               // a key of a known label
    comment_or_blank,  // "#..." or white space only
    unknown_label,     // LABEL RANDOM SECRET of a label not used here
    malformed,         // anything else; reason says why
};

struct tls_key_log_line {
    tls_key_log_line_kind kind = tls_key_log_line_kind::malformed;
    tls_secret_label label = tls_secret_label::client_random;  // with key
    tls_client_random random{};                                // with key
    tls_secret secret;                                         // with key
    std::string reason;                                        // with malformed
};

// Reads one line, without its line end (a trailing CR is allowed). Fields
// are separated by spaces or tabs; hex digits may be of either case.
tls_key_log_line parse_tls_key_log_line(std::string_view line);

// The keys of every key log of the run. Adding and looking up may happen
// on different threads at once. A label and random given twice keeps the
// first secret: the files named on the command line are read before any
// block embedded in a capture, so an embedded key never replaces one the
// user gave. Memory: about 125 bytes per key (the entry of 82 bytes, the
// hash table's node and bucket), so a million keys take about 125 MB; a key
// log is read in one pass, in time linear in its size.
class tls_key_store {
public:
    tls_key_store();

    // Adds the keys of a block of key-log text. Messages ("SOURCE:LINE:
    // reason") for malformed lines and conflicting duplicates are appended
    // to messages. Returns what this block held.
    tls_key_log_counts add_text(std::string_view text, const std::string &source, std::vector<std::string> *messages);

    // Adds the keys of a key-log file, read in bounded memory. False when
    // the file cannot be opened or read, or holds more than max_bytes, with
    // "FILE: reason" in *error, or when the run is asked to end as it is
    // read, with *error empty; the keys read before stay. Messages as for
    // add_text.
    bool add_file(const std::string &path, uint64_t max_bytes, std::vector<std::string> *messages, std::string *error,
                  tls_key_log_counts *counts = nullptr);

    // The secret of a label and client random, or nothing.
    std::optional<tls_secret> find(tls_secret_label label, const tls_client_random &random) const;
    std::optional<tls_secret> find(tls_secret_label label, const uint8_t *random) const;
    // The same among the first `known` keys added only: what an end made
    // later on a writer thread would have found in reading order.
    std::optional<tls_secret> find_among_first(tls_secret_label label, const tls_client_random &random,
                                               size_t known) const;

    size_t size() const;                // keys held
    tls_key_log_counts counts() const;  // summed over everything added

private:
    struct key {
        tls_secret_label label;
        tls_client_random random;
        bool operator==(const key &other) const { return label == other.label && random == other.random; }
    };
    // Keyed per run: an embedded key log is the capture maker's choice,
    // and its randoms must not be able to pile into one bucket.
    struct key_hash {
        siphash_key secret;
        size_t operator()(const key &k) const noexcept;
    };
    struct source_reading;  // one source's line numbers, counts and messages

    mutable std::shared_mutex guard;  // over keys and totals
    struct held_secret {
        tls_secret secret;
        size_t added;  // keys held before it: none is ever removed
    };
    std::unordered_map<key, held_secret, key_hash> keys;  // the first secret of each label and random
    tls_key_log_counts totals;

    // Sizes the table for the keys text of this many bytes may hold.
    void reserve_for(uint64_t text_bytes);
    // Reads one line of a source into the store.
    void take_line(std::string_view line, source_reading &reading);
};

// Loads the key logs of the command line, in order, once at the start of
// the run. Each malformed line is a warning and loading goes on; what each
// file held is shown at the summary level. False when a file cannot be
// opened or read, or is larger than the bound, with "TLS key log FILE:
// reason" in *error, or holds no key line, with "no key log lines in FILE";
// false with *error empty when a signal ended the reading.
bool load_tls_key_logs(const tls_settings &settings, tls_key_store &store, std::string *error);

// Adds key-log text embedded in a capture (the secrets of a pcapng
// Decryption Secrets Block) while it is read, with the warnings and the
// summary line of a file. source names it in messages, "SOURCE:LINE:
// reason": for instance "day.pcapng, decryption secrets block 2".
tls_key_log_counts add_embedded_tls_key_log(tls_key_store &store, std::string_view text, const std::string &source);
