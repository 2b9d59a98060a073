// NSS key log lines and the store of their secrets.
#include "tls/tls_key_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/diagnostics.h"
#include "base/md5.h"
#include "base/termination.h"

const tls_secret_label tls_secret_labels[6] = {
    tls_secret_label::client_random,
    tls_secret_label::client_early_traffic_secret,
    tls_secret_label::client_handshake_traffic_secret,
    tls_secret_label::server_handshake_traffic_secret,
    tls_secret_label::client_traffic_secret_0,
    tls_secret_label::server_traffic_secret_0,
};

namespace {

constexpr size_t file_read_chunk_bytes = 64 * 1024;
// The shortest key line: a label, a random and a secret of 32 bytes. A
// file's size over it bounds its keys, so the table is sized once instead
// of being rebuilt as it grows; no more than this is set aside ahead.
constexpr size_t shortest_key_line_bytes = 13 + 1 + 64 + 1 + 64 + 1;
constexpr size_t most_keys_reserved_ahead = size_t(1) << 22;
constexpr size_t fields_per_line = 3;  // LABEL CLIENT_RANDOM SECRET

bool is_field_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// The value of each byte as a hex digit, -1 for none: a table, because a
// large key log is mostly hex and a branch per digit showed in profiles.
struct hex_digit_table {
    int8_t values[256];
    constexpr hex_digit_table() : values() {
        for (int i = 0; i < 256; i++) values[i] = -1;
        for (int i = 0; i < 10; i++) values['0' + i] = int8_t(i);
        for (int i = 0; i < 6; i++) {
            values['a' + i] = int8_t(10 + i);
            values['A' + i] = int8_t(10 + i);
        }
    }
};
constexpr hex_digit_table hex_digits;

int hex_value(char ch) { return hex_digits.values[uint8_t(ch)]; }

bool all_hex(std::string_view text) {
    for (char ch : text)
        if (hex_value(ch) < 0) return false;
    return !text.empty();
}

// Labels are written in capitals, digits and underscores by every library
// that logs keys; a first field of anything else is not a label.
bool looks_like_label(std::string_view text) {
    for (char ch : text)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return !text.empty();
}

// The fields of a line split at runs of spaces and tabs; at most one more
// than a line may have, so that a line with too many shows it.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() <= fields_per_line) {
        while (i < line.size() && is_field_space(line[i])) i++;
        size_t start = i;
        while (i < line.size() && !is_field_space(line[i])) i++;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Whether hex is hex digits for one of the byte lengths allowed (a length
// of 0 ends the list); the reason when it is not.
bool check_hex(std::string_view hex, const char *what, const size_t *allowed_bytes, std::string *reason) {
    if (!all_hex(hex)) {
        *reason = std::string(what) + " has a character that is not a hex digit";
        return false;
    }
    std::string expected;
    for (const size_t *len = allowed_bytes; *len; len++) {
        if (hex.size() == 2 * *len) return true;
        expected += (expected.empty() ? "" : " or ") + std::to_string(2 * *len);
    }
    *reason = std::string(what) + " of " + std::to_string(hex.size()) + " hex digits, expected " + expected;
    return false;
}

void hex_to_bytes(std::string_view hex, uint8_t *out) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out[i / 2] = uint8_t(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
}

const size_t client_random_lengths[] = {tls_client_random_bytes, 0};
const size_t master_secret_lengths[] = {tls12_master_secret_bytes, 0};
// A TLS 1.3 secret is as long as the suite's hash: SHA-256 (or SM3), SHA-384.
const size_t traffic_secret_lengths[] = {32, 48, 0};

std::optional<tls_secret_label> label_named(std::string_view name) {
    for (tls_secret_label label : tls_secret_labels)
        if (name == tls_secret_label_name(label)) return label;
    return std::nullopt;
}

std::string hex_of(const tls_client_random &random) {
    char hex[2 * tls_client_random_bytes + 1];
    return md5_t::makehex(hex, sizeof hex, random.data(), random.size());
}

}  // namespace

const char *tls_secret_label_name(tls_secret_label label) {
    switch (label) {
    case tls_secret_label::client_random: return "CLIENT_RANDOM";
    case tls_secret_label::client_early_traffic_secret: return "CLIENT_EARLY_TRAFFIC_SECRET";
    case tls_secret_label::client_handshake_traffic_secret: return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case tls_secret_label::server_handshake_traffic_secret: return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case tls_secret_label::client_traffic_secret_0: return "CLIENT_TRAFFIC_SECRET_0";
    case tls_secret_label::server_traffic_secret_0: return "SERVER_TRAFFIC_SECRET_0";
    }
    return "";
}

tls_key_log_counts &tls_key_log_counts::operator+=(const tls_key_log_counts &other) {
    lines += other.lines;
    keys += other.keys;
    comments_or_blank += other.comments_or_blank;
    unknown_labels += other.unknown_labels;
    malformed += other.malformed;
    duplicates += other.duplicates;
    conflicting += other.conflicting;
    return *this;
}

tls_key_log_line parse_tls_key_log_line(std::string_view line) {
    tls_key_log_line parsed;
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.empty() || fields[0][0] == '#') {
        parsed.kind = tls_key_log_line_kind::comment_or_blank;
        return parsed;
    }
    if (fields.size() != fields_per_line) {
        parsed.reason = fields.size() < fields_per_line
                            ? "expected LABEL CLIENT_RANDOM SECRET, found " + std::to_string(fields.size()) + " field" +
                                  (fields.size() == 1 ? "" : "s")
                            : "text after the secret";
        return parsed;
    }
    std::optional<tls_secret_label> label = label_named(fields[0]);
    if (!label) {
        if (looks_like_label(fields[0]) && all_hex(fields[1]) && all_hex(fields[2]))
            parsed.kind = tls_key_log_line_kind::unknown_label;
        else parsed.reason = "not a key log line";
        return parsed;
    }
    parsed.label = *label;
    bool master_secret = *label == tls_secret_label::client_random;
    if (!check_hex(fields[1], "client random", client_random_lengths, &parsed.reason) ||
        !check_hex(fields[2], master_secret ? "master secret" : "secret",
                   master_secret ? master_secret_lengths : traffic_secret_lengths, &parsed.reason))
        return parsed;
    hex_to_bytes(fields[1], parsed.random.data());
    hex_to_bytes(fields[2], parsed.secret.bytes.data());
    parsed.secret.len = uint8_t(fields[2].size() / 2);
    parsed.kind = tls_key_log_line_kind::key;
    return parsed;
}

// One source being read: where its lines are, what they held, and the
// messages given so far.
struct tls_key_store::source_reading {
    const std::string &source;
    std::vector<std::string> *messages;
    tls_key_log_counts counts;
    uint64_t line_number = 0;
    uint64_t messages_given = 0;
    uint64_t messages_withheld = 0;  // beyond tls_key_log_max_messages_per_source

    void report(const std::string &reason) {
        if (messages_given == tls_key_log_max_messages_per_source) {
            messages_withheld++;
            return;
        }
        messages_given++;
        if (messages) messages->push_back(source + ":" + std::to_string(line_number) + ": " + reason);
    }
    void finish() {
        if (messages_withheld && messages)
            messages->push_back(source + ": " + std::to_string(messages_withheld) +
                                " more lines with faults not shown");
    }
};

size_t tls_key_store::key_hash::operator()(const key &k) const noexcept {
    uint8_t bytes[1 + tls_client_random_bytes];
    bytes[0] = uint8_t(k.label);
    memcpy(bytes + 1, k.random.data(), k.random.size());
    return size_t(siphash24(secret, bytes, sizeof bytes));
}

tls_key_store::tls_key_store() : keys(0, key_hash{random_siphash_key()}) {}

void tls_key_store::reserve_for(uint64_t text_bytes) {
    uint64_t most_keys = std::min<uint64_t>(text_bytes / shortest_key_line_bytes, most_keys_reserved_ahead);
    std::unique_lock<std::shared_mutex> lock(guard);
    keys.reserve(keys.size() + size_t(most_keys));
}

void tls_key_store::take_line(std::string_view line, source_reading &reading) {
    reading.line_number++;
    reading.counts.lines++;
    if (line.size() > tls_key_log_max_line_bytes) {
        reading.counts.malformed++;
        reading.report("line longer than " + std::to_string(tls_key_log_max_line_bytes) + " bytes");
        return;
    }
    tls_key_log_line parsed = parse_tls_key_log_line(line);
    switch (parsed.kind) {
    case tls_key_log_line_kind::comment_or_blank: reading.counts.comments_or_blank++; return;
    case tls_key_log_line_kind::unknown_label: reading.counts.unknown_labels++; return;
    case tls_key_log_line_kind::malformed:
        reading.counts.malformed++;
        reading.report(parsed.reason);
        return;
    case tls_key_log_line_kind::key: break;
    }
    std::unique_lock<std::shared_mutex> lock(guard);
    const size_t held = keys.size();
    auto [entry, inserted] = keys.try_emplace(key{parsed.label, parsed.random}, held_secret{parsed.secret, held});
    bool same_secret = entry->second.secret == parsed.secret;
    lock.unlock();
    if (inserted) {
        reading.counts.keys++;
        return;
    }
    reading.counts.duplicates++;
    if (same_secret) return;
    reading.counts.conflicting++;
    reading.report(std::string(tls_secret_label_name(parsed.label)) + " of client random " + hex_of(parsed.random) +
                   " was given before with another secret; the first is kept");
}

tls_key_log_counts tls_key_store::add_text(std::string_view text, const std::string &source,
                                           std::vector<std::string> *messages) {
    reserve_for(text.size());
    source_reading reading{source, messages, {}};
    while (!text.empty()) {
        size_t end = text.find('\n');
        take_line(text.substr(0, end), reading);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    reading.finish();
    std::unique_lock<std::shared_mutex> lock(guard);
    totals += reading.counts;
    return reading.counts;
}

// Lines are cut at their newline as chunks arrive; a line longer than any
// key is kept only as far as shows that it is too long.
// A FIFO whose writer stays open, or a device that never ends, is read
// only until a signal asks the run to end or the bound is passed.
bool tls_key_store::add_file(const std::string &path, uint64_t max_bytes, std::vector<std::string> *messages,
                             std::string *error, tls_key_log_counts *counts) {
    const std::string too_large = path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB (--tls-keylog-max)";
    // A FIFO's open waits for its writer; a signal ends the wait (EINTR).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (termination_requested()) error->clear();
        else *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        if (uint64_t(status.st_size) > max_bytes) {
            close(fd);
            *error = too_large;
            return false;
        }
        reserve_for(uint64_t(status.st_size));
    }
    source_reading reading{path, messages, {}};
    std::string line;
    std::vector<char> chunk(file_read_chunk_bytes);
    bool read_whole = true;
    uint64_t read_bytes = 0;
    for (;;) {
        if (termination_requested()) {
            error->clear();
            read_whole = false;
            break;
        }
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = path + ": " + strerror(errno);
            read_whole = false;
            break;
        }
        if (got == 0) break;
        read_bytes += uint64_t(got);
        if (read_bytes > max_bytes) {
            *error = too_large;
            read_whole = false;
            break;
        }
        for (std::string_view rest(chunk.data(), size_t(got)); !rest.empty();) {
            size_t end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            line.append(piece.substr(0, tls_key_log_max_line_bytes + 1 - line.size()));
            if (end == std::string_view::npos) break;
            take_line(line, reading);
            line.clear();
            rest.remove_prefix(end + 1);
        }
    }
    close(fd);
    if (read_whole && !line.empty()) take_line(line, reading);
    reading.finish();
    std::unique_lock<std::shared_mutex> lock(guard);
    totals += reading.counts;
    if (counts) *counts = reading.counts;
    return read_whole;
}

std::optional<tls_secret> tls_key_store::find(tls_secret_label label, const tls_client_random &random) const {
    return find_among_first(label, random, SIZE_MAX);
}

std::optional<tls_secret> tls_key_store::find_among_first(tls_secret_label label, const tls_client_random &random,
                                                          size_t known) const {
    std::shared_lock<std::shared_mutex> lock(guard);
    auto entry = keys.find(key{label, random});
    if (entry == keys.end() || entry->second.added >= known) return std::nullopt;
    return entry->second.secret;
}

std::optional<tls_secret> tls_key_store::find(tls_secret_label label, const uint8_t *random) const {
    tls_client_random copied;
    memcpy(copied.data(), random, copied.size());
    return find(label, copied);
}

size_t tls_key_store::size() const {
    std::shared_lock<std::shared_mutex> lock(guard);
    return keys.size();
}

tls_key_log_counts tls_key_store::counts() const {
    std::shared_lock<std::shared_mutex> lock(guard);
    return totals;
}

namespace {

// The warnings of one source, and what it held at the summary level.
void show_key_log_reading(const std::string &source, const std::vector<std::string> &messages,
                          const tls_key_log_counts &counts) {
    if (debug_level >= diagnostics::warnings) {
        for (const std::string &message : messages) debug_real("warning: %s", message.c_str());
        // Keys the store already held (a capture's block beside the key log
        // it was made from) are not missing.
        if (counts.keys == 0 && counts.duplicates == 0)
            debug_real("warning: TLS key log %s holds no keys", source.c_str());
    }
    if (debug_level >= diagnostics::summary)
        debug_real("TLS key log %s: %llu lines, %llu keys, %llu comments or blank, "
                   "%llu unknown labels, %llu malformed, %llu duplicates (%llu conflicting)",
                   source.c_str(), (unsigned long long)counts.lines, (unsigned long long)counts.keys,
                   (unsigned long long)counts.comments_or_blank, (unsigned long long)counts.unknown_labels,
                   (unsigned long long)counts.malformed, (unsigned long long)counts.duplicates,
                   (unsigned long long)counts.conflicting);
}

}  // namespace

bool load_tls_key_logs(const tls_settings &settings, tls_key_store &store, std::string *error) {
    for (const std::string &path : settings.key_log_files) {
        std::vector<std::string> messages;
        tls_key_log_counts counts;
        std::string reason;
        bool read = store.add_file(path, settings.key_log_max_bytes, &messages, &reason, &counts);
        if (!read && reason.empty()) {
            error->clear();
            return false;
        }
        // A capture or any other file given by mistake: one message, not
        // one for each of its lines.
        if (read && counts.keys + counts.duplicates + counts.unknown_labels == 0) {
            *error = "no key log lines in " + path;
            return false;
        }
        if (!read) {
            if (debug_level >= diagnostics::warnings)
                for (const std::string &message : messages) debug_real("warning: %s", message.c_str());
            *error = "TLS key log " + reason;
            return false;
        }
        show_key_log_reading(path, messages, counts);
    }
    return true;
}

tls_key_log_counts add_embedded_tls_key_log(tls_key_store &store, std::string_view text, const std::string &source) {
    std::vector<std::string> messages;
    tls_key_log_counts counts = store.add_text(text, source, &messages);
    show_key_log_reading(source, messages, counts);
    return counts;
}
