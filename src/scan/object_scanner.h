// The run's scans of its written files: the hash lists and the YARA rules
// given, behind the output stage's object_inspector, so that objects are
// scanned where they are written (on the writer threads) and flow files
// at their end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output/object_findings.h"
#include "scan/hash_lists.h"
#include "scan/yara_rules.h"

struct scan_settings {
    std::vector<std::string> hash_list_files;                    // --hash-list, in the order given
    uint64_t hash_list_max_bytes = default_hash_list_max_bytes;  // --hash-list-max, for each file
    std::string yara_rules_path;                                 // --yara; empty for none
    uint64_t yara_max_scan_bytes = default_yara_max_scan_bytes;
    bool any() const { return !hash_list_files.empty() || !yara_rules_path.empty(); }
};

class object_scanner : public object_inspector {
public:
    // Reads the lists and compiles the rules: false with the message of
    // the first file that fails (its name and line); warnings of the rule
    // compiler into *warnings.
    bool load(const scan_settings &settings, std::vector<std::string> *warnings, std::string *error);
    uint8_t digests_needed() const override { return lists.kinds(); }
    object_findings inspect(int fd, uint64_t size, const digest_texts &digests) const override;
    // The same of bytes in memory.
    object_findings inspect_bytes(const uint8_t *bytes, size_t len, const digest_texts &digests) const;
    const hash_lists &known_digests() const { return lists; }
    size_t rule_count() const { return rules ? rules->rule_count() : 0; }

private:
    hash_lists lists;
    std::unique_ptr<yara_rules> rules;
    uint64_t max_scan_bytes = default_yara_max_scan_bytes;
};
