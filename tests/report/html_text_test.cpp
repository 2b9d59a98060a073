// Text for the HTML index: capture bytes that can never become markup, and
// links that stay inside the copied directory.
#include <gtest/gtest.h>

#include <string>

#include "report/html_text.h"

namespace {

TEST(html_escape, markup_and_unreadable_bytes) {
    const struct {
        std::string text;
        const char *html;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\" onmouseover='x' &amp;", "a&quot; onmouseover=&#39;x&#39; &amp;amp;"},
        {std::string("\0\r\x1b", 3), "\\x00\\x0d\\x1b"},
        {"\xff\xfe<", "\\xff\\xfe&lt;"},
        {"C:\\temp", "C:\\x5ctemp"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"", ""},
        {"plain run<&>another run\"", "plain run&lt;&amp;&gt;another run&quot;"},
        {"ends in a cut character \xe2\x82", "ends in a cut character \\xe2\\x82"},
        {std::string(1000, '\''),
         [] {
             static std::string all;
             for (int i = 0; i < 1000; i++) all += "&#39;";
             return all.c_str();
         }()},
    };
    for (const auto &c : cases) EXPECT_EQ(c.html, html_escape(c.text));
}

// The page's data: a capture's text can never end the script element that
// holds it nor open a comment there, and shows as html_escape shows it.
TEST(json_script_string, hostile_text_stays_inside_its_string) {
    const struct {
        std::string text;
        const char *json;
    } cases[] = {
        {"</script><script>document.title='x'</script>",
         "\"\\u003c/script\\u003e\\u003cscript\\u003edocument.title=\\u0027x\\u0027\\u003c/script\\u003e\""},
        {"<!-- <img src=x onerror=alert(1)>", "\"\\u003c!-- \\u003cimg src=x onerror=alert(1)\\u003e\""},
        {"a\"b&c", "\"a\\\"b\\u0026c\""},
        {std::string("\0\r\x1b\t\n", 5), "\"\\\\x00\\\\x0d\\\\x1b\\t\\n\""},
        {"C:\\temp\xff", "\"C:\\\\x5ctemp\\\\xff\""},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u2028para\\u2029\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"cut \xe2\x82", "\"cut \\\\xe2\\\\x82\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.json, json_script_string(c.text)) << c.text;
    std::string every_byte;
    for (int i = 0; i < 256; i++) every_byte += char(i);
    const std::string json = json_script_string(every_byte + "</SCRIPT\xe2\x80\xa8<!--" + every_byte);
    for (const char *never : {"<", ">", "&", "\xe2\x80\xa8"}) EXPECT_EQ(std::string::npos, json.find(never)) << never;
}

TEST(relative_link, from_the_page_to_each_file) {
    const struct {
        const char *page_dir;
        const char *target;
        const char *link;
    } cases[] = {
        {"/r/out", "/r/out/10.000.000.001.00080-10.000.000.002.01234", "./10.000.000.001.00080-10.000.000.002.01234"},
        // the colons of an IPv6 name can never read as a scheme
        {"/r/out", "/r/out/::1.08080-::1.43506-HTTP-1", "./%3A%3A1.08080-%3A%3A1.43506-HTTP-1"},
        {"/r", "/r/out/a b#c?d%e", "./out/a%20b%23c%3Fd%25e"},
        {"/r/pages", "/r/out/f", "../out/f"},
        {"/", "/out/f", "./out/f"},
        {"/r/a/b", "/x/f", "../../../x/f"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.link, relative_link(c.page_dir, c.target)) << c.target;
}

TEST(absolute_path, resolved_by_text) {
    EXPECT_EQ("/a/c", absolute_path("/a/./b/../c"));
    EXPECT_EQ("/", absolute_path("/.."));
    EXPECT_EQ('/', absolute_path("out/f")[0]);
    EXPECT_EQ("/out/f", absolute_path("out/f").substr(absolute_path("out/f").size() - 6));
}

}  // namespace
