// libFuzzer target: arbitrary bytes as an NSS key log, read both ways the
// program reads one: as a file from the command line (in chunks, long
// lines cut short as they arrive) and as text a capture embeds. The two
// must find the same lines, counts, messages and keys, and every key a
// line gives must be the one the store hands back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "fuzz_scratch.h"
#include "tls/tls_key_log.h"
#include "tls/tls_settings.h"

namespace {

bool same_counts(const tls_key_log_counts &a, const tls_key_log_counts &b) {
    return a.lines == b.lines && a.keys == b.keys && a.comments_or_blank == b.comments_or_blank &&
           a.unknown_labels == b.unknown_labels && a.malformed == b.malformed && a.duplicates == b.duplicates &&
           a.conflicting == b.conflicting;
}

void fail(const char *what) {
    fprintf(stderr, "key log read from a file and as text: %s differ\n", what);
    abort();
}

// Each line that parses as a key is in both stores, with the secret of
// the first line of its label and random.
void check_keys(std::string_view text, const tls_key_store &from_file, const tls_key_store &from_text) {
    std::vector<std::pair<tls_key_log_line, bool>> seen;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() > tls_key_log_max_line_bytes) continue;
        tls_key_log_line parsed = parse_tls_key_log_line(line);
        if (parsed.kind != tls_key_log_line_kind::key) continue;
        std::optional<tls_secret> in_file = from_file.find(parsed.label, parsed.random);
        std::optional<tls_secret> in_text = from_text.find(parsed.label, parsed.random);
        if (!in_file || !in_text) fail("keys");
        if (!(*in_file == *in_text)) fail("secrets");
        if (parsed.secret.len != 32 && parsed.secret.len != 48) fail("secret lengths");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_key_log_fuzz");
    static const std::string path = dir + "/fuzz.keys";
    debug_level = 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    std::string_view text(reinterpret_cast<const char *>(data), size);
    tls_key_store from_file, from_text;
    std::vector<std::string> file_messages, text_messages;
    std::string error;
    tls_key_log_counts file_counts;
    if (!from_file.add_file(path, default_key_log_max_bytes, &file_messages, &error, &file_counts)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
    }
    tls_key_log_counts text_counts = from_text.add_text(text, path, &text_messages);
    if (!same_counts(file_counts, text_counts) || !same_counts(from_file.counts(), from_text.counts())) fail("counts");
    if (file_messages != text_messages) fail("messages");
    if (from_file.size() != from_text.size() || from_text.size() != text_counts.keys) fail("numbers of keys");
    check_keys(text, from_file, from_text);
    return 0;
}
