#include "scan/hash_lists.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace {

const std::string md5_of_abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string sha1_of_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string sha256_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::string> labels_of(const std::vector<listed_digest> &found) {
    std::vector<std::string> labels;
    for (const listed_digest &hit : found) labels.push_back(hit.list + "|" + hit.kind + "|" + hit.label);
    return labels;
}

}  // namespace

TEST(hash_lists, each_kind_is_told_by_its_length_and_a_label_may_follow) {
    hash_lists lists;
    std::string error;
    const std::string text = "# known bad\n"
                             "\n" +
                             md5_of_abc + "\n" +                            // no label
                             "  " + sha1_of_abc + "\tdropper  v2 \r\n" +    // blanks around, CRLF
                             sha256_of_abc.substr(0, 64) + " *abc.txt\n" +  // sha256sum's binary mark
                             "D41D8CD98F00B204E9800998ECF8427E empty";      // upper case, no line end
    ASSERT_TRUE(lists.add_text(text, "bad.txt", &error)) << error;
    lists.seal();
    EXPECT_EQ(lists.kinds(), digest_md5 | digest_sha1 | digest_sha256);
    EXPECT_EQ(lists.digest_count(), 4u);
    EXPECT_EQ(labels_of(lists.lookup({md5_of_abc, sha1_of_abc, sha256_of_abc})),
              (std::vector<std::string>{"bad.txt|md5|", "bad.txt|sha1|dropper  v2", "bad.txt|sha256|abc.txt"}));
    EXPECT_EQ(labels_of(lists.lookup({"d41d8cd98f00b204e9800998ecf8427e", "", ""})),
              std::vector<std::string>{"bad.txt|md5|empty"});
    // A digest the file does not have is not looked up; an unlisted one finds nothing.
    EXPECT_TRUE(lists.lookup({"", "", ""}).empty());
    EXPECT_TRUE(lists.lookup({"00000000000000000000000000000000", "", ""}).empty());
}

TEST(hash_lists, a_digest_in_two_lists_is_marked_by_both_in_their_order) {
    hash_lists lists;
    std::string error;
    ASSERT_TRUE(lists.add_text(md5_of_abc + " first\n", "a.txt", &error));
    ASSERT_TRUE(lists.add_text("00112233445566778899aabbccddeeff x\n" + md5_of_abc + " second\n", "b.txt", &error));
    lists.seal();
    EXPECT_EQ(labels_of(lists.lookup({md5_of_abc, "", ""})),
              (std::vector<std::string>{"a.txt|md5|first", "b.txt|md5|second"}));
    EXPECT_EQ(lists.kinds(), digest_md5);
}

TEST(hash_lists, a_line_that_holds_no_digest_is_named_by_file_and_line) {
    const std::string long_line(hash_list_max_line_bytes + 1, 'a');
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {md5_of_abc + "\nnot a digest\n", "l.txt:2: not an MD5, SHA-1 or SHA-256 digest in hex"},
        {md5_of_abc.substr(0, 31) + "\n", "l.txt:1: not an MD5, SHA-1 or SHA-256 digest in hex"},
        {"\n\n" + md5_of_abc.substr(0, 31) + "g label\n", "l.txt:3: not an MD5, SHA-1 or SHA-256 digest in hex"},
        {md5_of_abc + "0\n", "l.txt:1: not an MD5, SHA-1 or SHA-256 digest in hex"},
        {long_line + "\n", "l.txt:1: line longer than 4096 bytes"},
    };
    for (const auto &c : cases) {
        hash_lists lists;
        std::string error;
        EXPECT_FALSE(lists.add_text(c.text, "l.txt", &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(hash_lists, a_file_is_read_within_its_bound) {
    scratch_dir dir;
    const std::string path = dir.file("list.txt");
    {
        std::ofstream out(path);
        for (int i = 0; i < 100000; i++) out << "0123456789abcdef0123456789abcdef filler\n";
        out << md5_of_abc << " wanted\n";
    }
    hash_lists lists;
    std::string error;
    ASSERT_TRUE(lists.add_file(path, uint64_t(1) << 30, &error)) << error;
    lists.seal();
    EXPECT_EQ(labels_of(lists.lookup({md5_of_abc, "", ""})), std::vector<std::string>{path + "|md5|wanted"});

    hash_lists bounded;
    EXPECT_FALSE(bounded.add_file(path, uint64_t(1) << 20, &error));
    EXPECT_EQ(error, path + ": larger than 1 MiB (--hash-list-max)");
    EXPECT_FALSE(bounded.add_file(dir.file("none"), uint64_t(1) << 20, &error));
    EXPECT_EQ(error, dir.file("none") + ": No such file or directory");
    EXPECT_FALSE(bounded.add_file(dir.path(), uint64_t(1) << 20, &error));
    EXPECT_EQ(error, dir.path() + ": a directory, not a hash list");
}

TEST(hash_lists, a_bad_line_past_the_first_read_chunk_is_named_by_its_number) {
    scratch_dir dir;
    const std::string path = dir.file("list.txt");
    {
        std::ofstream out(path);
        for (int i = 0; i < 50000; i++) out << md5_of_abc << "\n";
        out << "zz\n";
    }
    hash_lists lists;
    std::string error;
    EXPECT_FALSE(lists.add_file(path, uint64_t(1) << 30, &error));
    EXPECT_EQ(error, path + ":50001: not an MD5, SHA-1 or SHA-256 digest in hex");
}
