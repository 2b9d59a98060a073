#include "scan/hash_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/termination.h"

namespace {

const size_t read_chunk_bytes = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of hex (an even count of hex digits) into digest; false for
// any other character.
bool read_hex(std::string_view hex, std::array<uint8_t, 32> &digest) {
    if (hex.size() > 2 * digest.size() || hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i / 2] = uint8_t(high << 4 | low);
    }
    return true;
}

std::string location(const std::string &source, uint64_t line_number) {
    return source + ":" + std::to_string(line_number) + ": ";
}

}  // namespace

// "<hex> [label]": blank lines and lines that start with '#' say nothing.
// sha256sum's "<hex>  <name>" and "<hex> *<name>" read as a label too.
bool hash_lists::take_line(std::string_view line, uint32_t list, uint64_t line_number, std::string *error) {
    if (line.size() > hash_list_max_line_bytes) {
        *error = location(sources[list], line_number) + "line longer than " + std::to_string(hash_list_max_line_bytes) +
                 " bytes";
        return false;
    }
    line = trimmed(line);
    if (line.empty() || line.front() == '#') return true;
    size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) end++;
    std::string_view hex = line.substr(0, end);
    std::string_view label = trimmed(line.substr(end));
    if (!label.empty() && label.front() == '*') label.remove_prefix(1);
    entry e;
    std::vector<entry> *table = hex.size() == 32   ? &md5
                                : hex.size() == 40 ? &sha1
                                : hex.size() == 64 ? &sha256
                                                   : nullptr;
    if (!table || !read_hex(hex, e.digest)) {
        *error = location(sources[list], line_number) + "not an MD5, SHA-1 or SHA-256 digest in hex";
        return false;
    }
    e.list = list;
    if (!label.empty()) {
        if (labels.size() == 1 || labels.back() != label) labels.emplace_back(label);
        e.label = uint32_t(labels.size() - 1);
    }
    table->push_back(e);
    return true;
}

bool hash_lists::add_text(std::string_view text, const std::string &source, std::string *error) {
    const uint32_t list = uint32_t(sources.size());
    sources.push_back(source);
    uint64_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (!take_line(text.substr(0, end), list, ++line_number, error)) return false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return true;
}

bool hash_lists::add_file(const std::string &path, uint64_t max_bytes, std::string *error) {
    const std::string too_large = path + ": larger than " + std::to_string(max_bytes >> 20) + " MiB (--hash-list-max)";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        *error = path + ": a directory, not a hash list";
        return false;
    }
    const uint32_t list = uint32_t(sources.size());
    sources.push_back(path);
    std::vector<char> chunk(read_chunk_bytes);
    std::string line;
    uint64_t line_number = 0, read_bytes = 0;
    bool whole = true;
    for (;;) {
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR && !termination_requested()) continue;
        if (got < 0) {
            *error = path + ": " + strerror(errno);
            whole = false;
            break;
        }
        if (got == 0) break;
        read_bytes += uint64_t(got);
        if (read_bytes > max_bytes) {
            *error = too_large;
            whole = false;
            break;
        }
        for (std::string_view rest(chunk.data(), size_t(got)); !rest.empty() && whole;) {
            size_t end = rest.find('\n');
            // Past the bound the line is refused anyway: keep no more of it.
            const size_t room = hash_list_max_line_bytes + 1 - std::min(line.size(), hash_list_max_line_bytes + 1);
            line.append(rest.substr(0, std::min(end, room)));
            if (end == std::string_view::npos) break;
            whole = take_line(line, list, ++line_number, error);
            line.clear();
            rest.remove_prefix(end + 1);
        }
        if (!whole) break;
    }
    close(fd);
    if (whole && !line.empty()) whole = take_line(line, list, ++line_number, error);
    return whole;
}

void hash_lists::seal() {
    for (std::vector<entry> *table : {&md5, &sha1, &sha256}) std::stable_sort(table->begin(), table->end());
}

uint8_t hash_lists::kinds() const {
    return uint8_t((md5.empty() ? 0 : digest_md5) | (sha1.empty() ? 0 : digest_sha1) |
                   (sha256.empty() ? 0 : digest_sha256));
}

void hash_lists::find(const std::vector<entry> &table, const char *kind, const std::string &hex,
                      std::vector<listed_digest> &found) const {
    entry key;
    if (hex.empty() || table.empty() || !read_hex(hex, key.digest)) return;
    auto range = std::equal_range(table.begin(), table.end(), key);
    for (auto it = range.first; it != range.second; ++it)
        found.push_back({sources[it->list], kind, hex, labels[it->label]});
}

std::vector<listed_digest> hash_lists::lookup(const digest_texts &digests) const {
    std::vector<listed_digest> found;
    find(md5, "md5", digests.md5, found);
    find(sha1, "sha1", digests.sha1, found);
    find(sha256, "sha256", digests.sha256, found);
    return found;
}
