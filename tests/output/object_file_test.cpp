// Object files written a piece at a time at their offsets, in any order,
// as an SMB file's READs come: the file as a reader sees it, holes as
// zeros, and its digest made from what is on disk.
#include "output/object_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/md5.h"
#include "output/file_ring.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

std::string md5_of(const std::string &bytes) {
    md5_generator digest;
    digest.update(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return digest.final().hexdigest();
}

const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

class object_file_test : public ::testing::Test {
protected:
    scratch_dir dir;
    output_directory directory;
    file_ring ring{directory};
};

TEST_F(object_file_test, pieces_written_at_their_offsets_in_any_order_make_the_file_and_its_digest) {
    const std::string name = dir.file("pieces");
    object_file file(ring, name);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write_at(6, bytes_of(std::string("world")), 5));
    ASSERT_TRUE(file.write_at(0, bytes_of(std::string("hello ")), 6));
    ASSERT_TRUE(file.write_at(20, bytes_of(std::string("tail")), 4));
    file.extend_to(30);  // the last six bytes were never seen
    file.extend_to(8);   // a smaller size changes nothing
    object_entry entry = file.finish(0);
    const std::string expected = std::string("hello world") + std::string(9, '\0') + "tail" + std::string(6, '\0');
    EXPECT_EQ(read_file(name), expected);
    EXPECT_EQ(entry.len, expected.size());
    EXPECT_EQ(entry.error, 0);
    EXPECT_EQ(entry.md5, md5_of(expected));
}

TEST_F(object_file_test, a_file_whose_name_leads_elsewhere_at_its_end_is_not_digested) {
    const std::string name = dir.file("moved");
    object_file file(ring, name);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write_at(0, bytes_of(std::string("evidence")), 8));
    ASSERT_EQ(rename(name.c_str(), (name + ".away").c_str()), 0);
    ASSERT_TRUE(write_file(name, "another file"));
    object_entry entry = file.finish(0);
    EXPECT_NE(entry.error, 0);
    EXPECT_TRUE(entry.md5.empty());
    EXPECT_EQ(read_file(name + ".away"), "evidence");
}

}  // namespace
