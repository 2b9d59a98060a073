#include "scan/object_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "test_util.h"

namespace {

const std::string md5_of_abc = "900150983cd24fb0d6963f7d28e17f72";

struct scanner_files {
    scratch_dir dir;
    scan_settings settings;
    scanner_files() {
        std::ofstream(dir.file("bad.txt")) << md5_of_abc << " abc\n";
        std::ofstream(dir.file("r.yar")) << "rule has_abc { strings: $a = \"abc\" condition: $a }\n";
        settings.hash_list_files = {dir.file("bad.txt")};
        settings.yara_rules_path = dir.file("r.yar");
    }
};

}  // namespace

TEST(object_scanner, a_file_gets_its_listings_and_its_matches) {
    scanner_files files;
    object_scanner scanner;
    std::string error;
    ASSERT_TRUE(scanner.load(files.settings, nullptr, &error)) << error;
    EXPECT_EQ(scanner.digests_needed(), digest_md5);
    std::ofstream(files.dir.file("object")) << "abc";
    const int fd = open(files.dir.file("object").c_str(), O_RDONLY);
    object_findings findings = scanner.inspect(fd, 3, {md5_of_abc, "", ""});
    close(fd);
    ASSERT_EQ(findings.listed.size(), 1u);
    EXPECT_EQ(findings.listed[0].label, "abc");
    ASSERT_EQ(findings.yara_matches.size(), 1u);
    EXPECT_EQ(findings.yara_matches[0].rule, "has_abc");
    EXPECT_EQ(findings.yara_skipped, scan_skip::none);
}

TEST(object_scanner, a_file_past_the_bound_is_marked_not_scanned) {
    scanner_files files;
    files.settings.yara_max_scan_bytes = 2;
    object_scanner scanner;
    std::string error;
    ASSERT_TRUE(scanner.load(files.settings, nullptr, &error)) << error;
    object_findings findings = scanner.inspect_bytes(reinterpret_cast<const uint8_t *>("abc"), 3, {"", "", ""});
    EXPECT_TRUE(findings.yara_asked);
    EXPECT_TRUE(findings.yara_matches.empty());
    EXPECT_EQ(findings.yara_skipped, scan_skip::too_large);
    // An empty file is scanned: a rule may look for exactly that.
    findings = scanner.inspect_bytes(nullptr, 0, {"", "", ""});
    EXPECT_EQ(findings.yara_skipped, scan_skip::none);
}

TEST(object_scanner, the_first_file_that_fails_stops_the_load) {
    scanner_files files;
    std::ofstream(files.dir.file("bad.txt"), std::ios::app) << "nonsense\n";
    object_scanner scanner;
    std::string error;
    EXPECT_FALSE(scanner.load(files.settings, nullptr, &error));
    EXPECT_EQ(error, files.dir.file("bad.txt") + ":2: not an MD5, SHA-1 or SHA-256 digest in hex");
}
