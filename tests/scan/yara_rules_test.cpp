#include "scan/yara_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "test_util.h"

namespace {

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::vector<std::string> rules_matching(const yara_rules &rules, const std::string &bytes) {
    object_findings findings;
    rules.scan(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), findings);
    EXPECT_TRUE(findings.yara_asked);
    EXPECT_EQ(findings.yara_skipped, scan_skip::none);
    std::vector<std::string> names;
    for (const yara_match &match : findings.yara_matches) names.push_back(match.rule);
    return names;
}

const char *const shapes = R"(
rule text_marker : marker { strings: $a = "brisand-test-marker" condition: $a }
rule hex_with_jump { strings: $h = { 4D 5A [2-8] 50 45 } condition: $h at 0 }
rule a_regex { strings: $r = /token=[0-9a-f]{8}/ condition: $r }
private rule small { condition: filesize < 64 }
rule small_and_marked { condition: small and text_marker }
)";

}  // namespace

TEST(yara_rules, each_shape_matches_its_bytes_and_nothing_else) {
    scratch_dir dir;
    write_text(dir.file("shapes.yar"), shapes);
    yara_rules rules;
    std::string error;
    ASSERT_TRUE(rules.compile(dir.file("shapes.yar"), nullptr, &error)) << error;
    EXPECT_EQ(rules.rule_count(), 5u);
    const struct {
        std::string bytes;
        std::vector<std::string> matched;
    } cases[] = {
        {"", {}},
        {"brisand-test-marker", {"text_marker", "small_and_marked"}},
        {"brisand-test-marker" + std::string(100, ' '), {"text_marker"}},
        {std::string("MZ\x90\x00PE", 6), {"hex_with_jump"}},
        {std::string("xMZ\x90\x00PE", 7), {}},    // not at 0
        {"MZ" + std::string(9, 'x') + "PE", {}},  // past the jump
        {"?token=0123abcd&", {"a_regex"}},
        {"?token=0123abc&", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(rules_matching(rules, c.bytes), c.matched) << c.bytes;
}

TEST(yara_rules, tags_and_meta_of_every_type_are_kept) {
    scratch_dir dir;
    write_text(dir.file("meta.yara"), R"(rule tagged : exe windows {
    meta: author = "a <b> & 'c'" score = -7 confirmed = true
    condition: true })");
    yara_rules rules;
    std::string error;
    ASSERT_TRUE(rules.compile(dir.file("meta.yara"), nullptr, &error)) << error;
    object_findings findings;
    rules.scan(reinterpret_cast<const uint8_t *>("x"), 1, findings);
    ASSERT_EQ(findings.yara_matches.size(), 1u);
    const yara_match &match = findings.yara_matches[0];
    EXPECT_EQ(match.rule, "tagged");
    EXPECT_EQ(match.tags, (std::vector<std::string>{"exe", "windows"}));
    EXPECT_EQ(match.meta, (std::vector<std::pair<std::string, std::string>>{
                              {"author", "a <b> & 'c'"}, {"score", "-7"}, {"confirmed", "true"}}));
}

TEST(yara_rules, a_directory_gives_its_rule_files_in_name_order_with_their_includes) {
    scratch_dir dir;
    mkdir(dir.file("rules").c_str(), 0755);
    mkdir(dir.file("rules/more").c_str(), 0755);
    write_text(dir.file("rules/b.yar"), "include \"common.inc\"\nrule b { condition: common }");
    write_text(dir.file("rules/common.inc"), "private rule common { condition: true }");
    write_text(dir.file("rules/a.yara"), "rule a { condition: true }");
    write_text(dir.file("rules/README"), "not rules");
    write_text(dir.file("rules/more/c.yar"), "rule c { condition: true }");
    yara_rules rules;
    std::string error;
    ASSERT_TRUE(rules.compile(dir.file("rules"), nullptr, &error)) << error;
    EXPECT_EQ(rules_matching(rules, "x"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(yara_rules, an_error_names_the_file_and_line) {
    scratch_dir dir;
    write_text(dir.file("good.yar"), "rule good { condition: true }\n");
    write_text(dir.file("bad.yar"),
               "rule fine { condition: true }\n\nrule broken { strings: $a = \"x\" condition: $b }\n");
    mkdir(dir.file("empty").c_str(), 0755);
    const struct {
        std::string path;
        std::string error_start;
    } cases[] = {
        {dir.file("bad.yar"), dir.file("bad.yar") + ":3: "},
        {dir.path(), dir.file("bad.yar") + ":3: "},  // the good file of the directory does not hide it
        {dir.file("none.yar"), dir.file("none.yar") + ": No such file or directory"},
        {dir.file("empty"), dir.file("empty") + ": no *.yar or *.yara file in the directory"},
    };
    for (const auto &c : cases) {
        yara_rules rules;
        std::string error;
        EXPECT_FALSE(rules.compile(c.path, nullptr, &error)) << c.path;
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    }
}
