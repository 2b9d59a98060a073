// Zeek's log format: the escaping of hostile strings, the text of times,
// intervals and every type, a line in both forms, the header, and a log
// file written whole.
#include "report/zeek_log.h"

#include <gtest/gtest.h>

#include <string>

#include "output/output_directory.h"
#include "test_util.h"

namespace {

TEST(zeek_escaped, hostile_strings_cannot_shift_a_field_or_pass_for_a_mark) {
    const struct {
        std::string raw;
        bool in_set;
        const char *written;
    } cases[] = {
        {"plain text", false, "plain text"},
        {"", false, "(empty)"},
        {"", true, "(empty)"},
        {"-", false, "\\x2d"},
        {"(empty)", false, "\\x28empty)"},
        {"--", false, "--"},  // only the marks themselves
        {"a\tb", false, "a\\x09b"},
        {"line\r\nend", false, "line\\x0d\\x0aend"},
        {std::string("nul\0byte", 8), false, "nul\\x00byte"},
        {"back\\slash", false, "back\\x5cslash"},
        {"\\x41", false, "\\x5cx41"},  // an escape's look-alike stays text
        {"a,b", false, "a,b"},
        {"a,b", true, "a\\x2cb"},
        {"caf\xc3\xa9\x7f\xff", false, "caf\\xc3\\xa9\\x7f\\xff"},
    };
    for (const auto &c : cases) EXPECT_EQ(zeek_escaped(c.raw, c.in_set), c.written) << c.raw;
}

TEST(zeek_time_text, six_decimals_also_before_the_epoch) {
    EXPECT_EQ(zeek_time_text(capture_time{1797841264, 274638999}), "1797841264.274638");
    EXPECT_EQ(zeek_time_text(capture_time{0, 0}), "0.000000");
    EXPECT_EQ(zeek_time_text(capture_time{-2, 250000000}), "-1.750000");
    EXPECT_EQ(zeek_time_text(capture_time{-1, 0}), "-1.000000");
    EXPECT_EQ(zeek_interval_text(391000), "0.000391");
    EXPECT_EQ(zeek_interval_text(3000000001ull), "3.000000");
}

const std::vector<zeek_field> every_type = {
    {"ts", zeek_type::time},           {"name", zeek_type::string},
    {"id.orig_h", zeek_type::addr},    {"id.orig_p", zeek_type::port},
    {"proto", zeek_type::enum_name},   {"bytes", zeek_type::count},
    {"duration", zeek_type::interval}, {"flag", zeek_type::boolean},
    {"tags", zeek_type::string_set},   {"fuids", zeek_type::string_vector},
    {"unset", zeek_type::string},
};

std::vector<zeek_value> every_value() {
    return {zeek_value::of_time(capture_time{1, 500000}),
            zeek_value::of_text("a\tb"),
            zeek_value::of_text("::1"),
            zeek_value::of_number(443),
            zeek_value::of_text("tcp"),
            zeek_value::of_number(0),
            zeek_value::of_interval(1500),
            zeek_value::of_flag(true),
            zeek_value::of_items({}),
            zeek_value::of_items({"F1", "x,y", ""}),
            zeek_value::unset()};
}

TEST(zeek_lines, one_entry_in_the_tsv_and_the_json_form) {
    EXPECT_EQ(zeek_tsv_line(every_type, every_value()),
              "1.000500\ta\\x09b\t::1\t443\ttcp\t0\t0.000001\tT\t(empty)\tF1,x\\x2cy,(empty)\t-");
    EXPECT_EQ(zeek_json_line(every_type, every_value()),
              "{\"ts\":1.000500,\"name\":\"a\\tb\",\"id.orig_h\":\"::1\",\"id.orig_p\":443,\"proto\":\"tcp\","
              "\"bytes\":0,\"duration\":0.000001,\"flag\":true,\"tags\":[],\"fuids\":[\"F1\",\"x,y\",\"\"]}");
}

TEST(zeek_header, names_and_types_of_the_fields) {
    EXPECT_EQ(zeek_header("conn", {{"ts", zeek_type::time}, {"tags", zeek_type::string_set}}, "2024-01-01-00-00-00"),
              "#separator \\x09\n#set_separator\t,\n#empty_field\t(empty)\n#unset_field\t-\n#path\tconn\n"
              "#open\t2024-01-01-00-00-00\n#fields\tts\ttags\n#types\ttime\tset[string]\n");
}

TEST(zeek_log, a_file_of_whole_lines_closed_by_its_close_line) {
    scratch_dir dir;
    output_directory directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), false, &error)) << error;
    const std::vector<zeek_field> fields = {{"uid", zeek_type::string}, {"n", zeek_type::count}};
    zeek_log log(directory, path_in_directory(dir.path(), "x.log"), "x", fields, false);
    ASSERT_EQ(log.open_failure(), "");
    log.write({zeek_value::of_text("C1"), zeek_value::unset()});
    EXPECT_TRUE(log.close());
    const std::string text = read_file(dir.file("x.log"));
    EXPECT_NE(text.find("#fields\tuid\tn\n#types\tstring\tcount\nC1\t-\n#close\t"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
