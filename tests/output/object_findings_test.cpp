#include "output/object_findings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "output/file_ring.h"
#include "test_util.h"

namespace {

// Says what it was given: the size it saw, and whether it had a file.
class recording_inspector : public object_inspector {
public:
    uint8_t digests_needed() const override { return digest_sha1; }
    object_findings inspect(int fd, uint64_t size, const digest_texts &digests) const override {
        object_findings findings;
        findings.yara_asked = true;
        findings.listed.push_back({fd >= 0 ? "file" : "none", "sha1", digests.sha1, std::to_string(size)});
        findings.yara_matches.push_back({"seen", {}, {}});
        return findings;
    }
};

}  // namespace

TEST(object_findings, a_file_is_read_back_only_where_its_name_leads_to_it) {
    scratch_dir dir;
    output_directory directory;
    file_ring ring{directory};
    const std::string path = dir.file("object");
    std::ofstream(path) << "12345";
    struct stat written {};
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    EXPECT_TRUE(inspect_written_file(ring, path, &written, {}).empty());  // no inspector: no findings

    recording_inspector inspector;
    ring.inspector = &inspector;
    object_findings found = inspect_written_file(ring, path, &written, {"", "ab", ""});
    ASSERT_EQ(found.listed.size(), 1u);
    EXPECT_EQ(found.listed[0].list + " " + found.listed[0].label + " " + found.listed[0].digest, "file 5 ab");
    EXPECT_EQ(found.yara_matches.size(), 1u);
    EXPECT_EQ(found.yara_skipped, scan_skip::none);

    // A symlink in its place, another file under its name, no file at all:
    // the digests still mark it, the rules never see other bytes.
    std::ofstream(dir.file("other")) << "other bytes";
    ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("moved").c_str(), path.c_str()), 0);
    const std::string replaced = dir.file("other");
    for (const std::string &name : {path, replaced, dir.file("gone")}) {
        found = inspect_written_file(ring, name, &written, {"", "ab", ""});
        ASSERT_EQ(found.listed.size(), 1u) << name;
        EXPECT_EQ(found.listed[0].list, "none") << name;
        EXPECT_TRUE(found.yara_matches.empty()) << name;
        EXPECT_EQ(found.yara_skipped, scan_skip::unreadable) << name;
    }
}
