// The digests --hash chooses: the list's names, and each digest against
// its standard's test vector.
#include <gtest/gtest.h>

#include <string>

#include "output/file_digests.h"

namespace {

TEST(parse_digest_names, takes_known_names_in_any_order) {
    const struct {
        const char *names;
        bool ok;
        uint8_t kinds;
    } cases[] = {
        {"md5", true, digest_md5},
        {"sha256", true, digest_sha256},
        {"sha256,md5,sha1", true, digest_md5 | digest_sha1 | digest_sha256},
        {"md5,md5", true, digest_md5},
        {"", false, 0},
        {"md5,", false, 0},
        {"SHA256", false, 0},
        {"sha512", false, 0},
    };
    for (const auto &c : cases) {
        uint8_t kinds = 0xFF;
        std::string error;
        EXPECT_EQ(parse_digest_names(c.names, &kinds, &error), c.ok) << c.names;
        if (c.ok) {
            EXPECT_EQ(kinds, c.kinds) << c.names;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find("--hash: unknown digest"), std::string::npos) << c.names;
        }
    }
    EXPECT_EQ(digest_names(digest_sha256 | digest_md5), "md5,sha256");
}

// RFC 1321, FIPS 180-2: "abc", fed in two pieces.
TEST(file_digests, give_the_chosen_digests_of_the_bytes_fed) {
    file_digests all(digest_md5 | digest_sha1 | digest_sha256);
    all.update(reinterpret_cast<const uint8_t *>("a"), 1);
    all.update(reinterpret_cast<const uint8_t *>("bc"), 2);
    digest_texts texts = all.finish();
    EXPECT_EQ(texts.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(texts.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(texts.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    file_digests only_sha1(digest_sha1);
    digest_texts empty = only_sha1.finish();
    EXPECT_EQ(empty.md5, "");
    EXPECT_EQ(empty.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(empty.sha256, "");
}

}  // namespace
