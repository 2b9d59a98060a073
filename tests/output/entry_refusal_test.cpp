// The reasons an output entry is not written through: what each kind of
// entry is found to be, and a text for every reason, no two alike (the
// records of refused objects carry them, and a reader tells them apart).
#include "output/entry_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_util.h"

namespace {

TEST(entry_refusal, each_kind_of_entry) {
    scratch_dir dir;
    const std::string plain = dir.file("plain"), linked = dir.file("linked"), second = dir.file("second"),
                      fifo = dir.file("fifo"), link = dir.file("link");
    ASSERT_TRUE(write_file(plain, "evidence"));
    ASSERT_TRUE(write_file(linked, "evidence"));
    ASSERT_EQ(0, ::link(linked.c_str(), second.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, symlink(plain.c_str(), link.c_str()));
    const struct {
        std::string path;
        entry_refusal expected;
    } cases[] = {
        {plain, entry_refusal::none},
        {second, entry_refusal::other_links},
        {fifo, entry_refusal::not_regular_file},
        {dir.path(), entry_refusal::not_regular_file},
        {"/dev/null", entry_refusal::not_regular_file},
        {link, entry_refusal::symbolic_link},
    };
    for (const auto &c : cases) {
        struct stat status;
        ASSERT_EQ(0, lstat(c.path.c_str(), &status)) << c.path;
        EXPECT_EQ(c.expected, entry_refusal_of(status)) << c.path;
    }
}

TEST(entry_refusal, every_reason_has_a_text_of_its_own) {
    std::set<std::string> texts;
    for (unsigned value = 0; value <= unsigned(entry_refusal::cannot_be_examined); value++) {
        const std::string text = entry_refusal_text(entry_refusal(value));
        EXPECT_EQ(value == 0, text.empty()) << value;
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    // The texts earlier records hold.
    EXPECT_STREQ("a symbolic link", entry_refusal_text(entry_refusal::symbolic_link));
    EXPECT_STREQ("not a regular file", entry_refusal_text(entry_refusal::not_regular_file));
    EXPECT_STREQ("a regular file with other links", entry_refusal_text(entry_refusal::other_links));
    EXPECT_STREQ("cannot be examined", entry_refusal_text(entry_refusal::cannot_be_examined));
}

}  // namespace
