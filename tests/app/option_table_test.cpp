// The option table against everything that lists options: the parser's
// getopt strings, the usage text, the manual page and the completion.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/option_table.h"
#include "app/options.h"

namespace {

using name_set = std::set<std::string>;

// "-a", "--all" ... for every entry.
name_set table_words() {
    name_set words;
    for (const option_entry &entry : option_table()) {
        if (entry.code < first_long_only) words.insert(std::string("-") + char(entry.code));
        words.insert(std::string("--") + entry.long_name);
    }
    return words;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tags of the OPTIONS section's .TP items, with roff's "\-" read as "-".
name_set manual_option_words(const std::string &manual) {
    size_t start = manual.find(".SH OPTIONS");
    size_t end = manual.find(".SH", start + 1);
    std::istringstream section(manual.substr(start, end - start));
    name_set words;
    const std::regex tag_word(R"(\\fB((?:\\-)+[A-Za-z0-9\\-]+)\\fR)");
    bool tag_line = false;
    for (std::string line; std::getline(section, line);) {
        if (tag_line) {
            for (std::sregex_iterator it(line.begin(), line.end(), tag_word), none; it != none; ++it)
                words.insert(std::regex_replace((*it)[1].str(), std::regex(R"(\\-)"), "-"));
        }
        tag_line = line == ".TP";
    }
    return words;
}

TEST(option_table, codes_and_names_are_unique) {
    std::set<int> codes;
    name_set names;
    for (const option_entry &entry : option_table()) {
        EXPECT_TRUE(codes.insert(entry.code).second) << entry.long_name;
        EXPECT_TRUE(names.insert(entry.long_name).second) << entry.long_name;
        EXPECT_EQ(entry.argument == option_argument::none, entry.argument_name == nullptr) << entry.long_name;
        EXPECT_EQ(entry.code >= first_long_only, entry.summary != nullptr) << entry.long_name;
    }
}

TEST(option_table, getopt_strings_follow_the_table) {
    std::string letters = short_option_string();
    // No "+": options may follow the filter expression.
    EXPECT_EQ(std::string::npos, letters.find('+'));
    EXPECT_NE(std::string::npos, letters.find("r:"));
    EXPECT_NE(std::string::npos, letters.find("a"));
    EXPECT_EQ(std::string::npos, letters.find("a:"));
    std::vector<struct option> array = long_option_array();
    ASSERT_EQ(option_table().size() + 1, array.size());
    EXPECT_EQ(nullptr, array.back().name);
}

TEST(option_table, the_manual_page_lists_every_option_and_no_other) {
    std::string manual = file_text(SOURCE_DIR "/doc/brisand.1");
    ASSERT_FALSE(manual.empty());
    EXPECT_EQ(table_words(), manual_option_words(manual));
}

TEST(option_table, the_usage_text_names_every_option) {
    ::testing::internal::CaptureStderr();
    print_usage(run_settings{}, "brisand", stderr);
    std::string usage = ::testing::internal::GetCapturedStderr();
    for (const std::string &word : table_words())
        EXPECT_TRUE(std::regex_search(usage, std::regex("(^|[\\s(\\[])" + word + "\\b")))
            << word << " is missing from the usage text";
    // And it names none the parser does not take ("-AH" is -A with a letter).
    const std::regex option_word(R"((?:^|[\s(\[])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (std::sregex_iterator it(usage.begin(), usage.end(), option_word), none; it != none; ++it) {
        std::string word = (*it)[1].str();
        if (word.rfind("--", 0) != 0) word = word.substr(0, 2);
        EXPECT_EQ(1u, table_words().count(word)) << word << " is in the usage text only";
    }
}

TEST(option_table, the_completion_offers_every_option) {
    std::string script = file_text(BINARY_DIR "/brisand.bash-completion");
    ASSERT_FALSE(script.empty());
    for (const std::string &word : table_words())
        EXPECT_TRUE(std::regex_search(script, std::regex("[ '|]" + word + "[ '|)]"))) << word;
    EXPECT_FALSE(std::regex_search(script, std::regex("@[A-Z_]+@"))) << "a placeholder was left";
}

}  // namespace
