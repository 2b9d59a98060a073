#include "scan/object_scanner.h"

#include <sys/mman.h>

bool object_scanner::load(const scan_settings &settings, std::vector<std::string> *warnings, std::string *error) {
    for (const std::string &path : settings.hash_list_files)
        if (!lists.add_file(path, settings.hash_list_max_bytes, error)) return false;
    lists.seal();
    max_scan_bytes = settings.yara_max_scan_bytes;
    if (settings.yara_rules_path.empty()) return true;
    rules.reset(new yara_rules());
    return rules->compile(settings.yara_rules_path, warnings, error);
}

object_findings object_scanner::inspect_bytes(const uint8_t *bytes, size_t len, const digest_texts &digests) const {
    object_findings findings;
    findings.listed = lists.lookup(digests);
    if (!rules) return findings;
    findings.yara_asked = true;
    if (len > max_scan_bytes) findings.yara_skipped = scan_skip::too_large;
    else rules->scan(bytes, len, findings);
    return findings;
}

// Mapped, not read: the page cache serves the bytes the writer has just
// written, and the scan costs no buffer of its own.
object_findings object_scanner::inspect(int fd, uint64_t size, const digest_texts &digests) const {
    if (!rules || size == 0 || size > max_scan_bytes) return inspect_bytes(nullptr, size_t(size), digests);
    void *mapped = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        object_findings findings;
        findings.listed = lists.lookup(digests);
        findings.yara_asked = true;
        findings.yara_skipped = scan_skip::unreadable;
        return findings;
    }
    object_findings findings = inspect_bytes(static_cast<const uint8_t *>(mapped), size_t(size), digests);
    munmap(mapped, size_t(size));
    return findings;
}
