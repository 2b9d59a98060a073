// Known digests (--hash-list): files of MD5, SHA-1 or SHA-256 digests, one
// a line, each optionally followed by a label, looked up for every object
// and flow file whose digest the run makes. A list of millions of lines
// (a known-good set) is kept as sorted binary digests, not as strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/object_findings.h"

// The largest list read unless --hash-list-max says otherwise.
constexpr uint64_t default_hash_list_max_bytes = uint64_t(1) << 30;
// A line longer than this is refused as no digest line.
constexpr size_t hash_list_max_line_bytes = 4096;

class hash_lists {
public:
    // Reads the list at path (at most max_bytes): false, with error naming
    // the file and, for a line that holds no digest, its number.
    bool add_file(const std::string &path, uint64_t max_bytes, std::string *error);
    // The same of text, named source in messages; for tests and the reader.
    bool add_text(std::string_view text, const std::string &source, std::string *error);
    // Once every list is read: before it, lookups find nothing.
    void seal();
    bool empty() const { return md5.empty() && sha1.empty() && sha256.empty(); }
    // The digest kinds the lists hold (digest_kind bits).
    uint8_t kinds() const;
    // Every listing of these digests (empty ones not looked up): MD5's,
    // SHA-1's, SHA-256's, each in the order of the lists and their lines.
    std::vector<listed_digest> lookup(const digest_texts &digests) const;
    uint64_t digest_count() const { return md5.size() + sha1.size() + sha256.size(); }

private:
    struct entry {
        std::array<uint8_t, 32> digest{};  // the first 16, 20 or 32 bytes
        uint32_t list = 0;                 // in sources
        uint32_t label = 0;                // in labels; 0 is the empty label
        bool operator<(const entry &other) const { return digest < other.digest; }
    };
    bool take_line(std::string_view line, uint32_t list, uint64_t line_number, std::string *error);
    void find(const std::vector<entry> &table, const char *kind, const std::string &hex,
              std::vector<listed_digest> &found) const;
    std::vector<entry> md5, sha1, sha256;
    std::vector<std::string> sources;
    std::vector<std::string> labels{""};
};
