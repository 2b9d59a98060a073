// JSON text: strings that read back to the bytes they came from, exactly as
// the XML report's text does, and times at the precision a capture gives.
#include <gtest/gtest.h>

#include "report/json_text.h"
#include "report/xml.h"

namespace {

struct escape_case {
    const char *what;
    std::string bytes;
    const char *json;  // the JSON string, quotes included
};

const escape_case escapes[] = {
    {"plain", "GET /index.html", "\"GET /index.html\""},
    {"quote", "a\"b", "\"a\\\"b\""},
    {"backslash: the \\xNN text of itself", "C:\\x", "\"C:\\\\x5cx\""},
    {"tab and line feed, which XML holds too", "a\tb\nc", "\"a\\tb\\nc\""},
    {"carriage return", "a\r\n", "\"a\\\\x0d\\n\""},
    {"NUL and other controls", std::string("a\0b\x1f", 4), "\"a\\\\x00b\\\\x1f\""},
    {"DEL is a character", "\x7f", "\"\x7f\""},
    {"valid UTF-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"a lone continuation byte", "\x80", "\"\\\\x80\""},
    {"an overlong form", "\xc0\xaf", "\"\\\\xc0\\\\xaf\""},
    {"a surrogate", "\xed\xa0\x80", "\"\\\\xed\\\\xa0\\\\x80\""},
    {"a sequence cut at the end", "ok\xe2\x82", "\"ok\\\\xe2\\\\x82\""},
    {"U+FFFE, which XML cannot hold", "\xef\xbf\xbe", "\"\\\\xef\\\\xbf\\\\xbe\""},
    {"markup is no matter to JSON", "<a href='x'>&", "\"<a href='x'>&\""},
};

TEST(json_string, bytes_read_back_as_the_xml_report_gives_them) {
    for (const escape_case &c : escapes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.json, json_string(c.bytes));
    }
}

// The decoded JSON string and the XML text after its entities are the same
// text, for every single byte.
TEST(json_string, every_byte_gives_the_xml_reports_text) {
    for (int byte = 0; byte < 256; byte++) {
        std::string one(1, char(byte));
        std::string in_xml = xml::xmlescape(one);
        if (in_xml[0] == '&') continue;  // the five entities: JSON keeps those characters as they are
        std::string in_json = json_string(one);
        std::string decoded = in_json.substr(1, in_json.size() - 2);
        if (decoded == "\\\"") decoded = "\"";
        if (decoded == "\\t") decoded = "\t";
        if (decoded == "\\n") decoded = "\n";
        if (decoded.compare(0, 2, "\\\\") == 0) decoded.erase(0, 1);
        EXPECT_EQ(in_xml, decoded) << "byte " << byte;
    }
}

struct time_case {
    capture_time time;
    const char *text;
};

TEST(rfc3339_time, microseconds_and_the_nanoseconds_a_capture_adds) {
    const time_case cases[] = {
        {{1330837567, 0}, "2012-03-04T05:06:07.000000Z"},
        {{1330837567, 5000}, "2012-03-04T05:06:07.000005Z"},
        {{1330837567, 999999999}, "2012-03-04T05:06:07.999999999Z"},
        {{1330837567, 250001}, "2012-03-04T05:06:07.000250001Z"},
        {{1330837567, 7}, "2012-03-04T05:06:07.000000007Z"},
        {{0, 0}, "1970-01-01T00:00:00.000000Z"},
        {{-1, 999999000}, "1969-12-31T23:59:59.999999Z"},
        // a stored microsecond field of a million or more carries into the seconds
        {capture_time_of(timeval{1330837567, 1000001}), "2012-03-04T05:06:08.000001Z"},
    };
    for (const time_case &c : cases) EXPECT_EQ(c.text, rfc3339_time(c.time));
}

TEST(json_object, members_in_order_and_empty_parts_left_out) {
    json_array names;
    names.add_text("a").add_text("b");
    json_object nested;
    nested.number("n", 18446744073709551615ull).signed_number("s", -3).flag("f", false);
    std::string text = json_object()
                           .text("t", "x")
                           .object("nested", nested)
                           .object("empty", json_object())
                           .array("names", names)
                           .array("none", json_array())
                           .whole_object("kept", json_object())
                           .seconds("took", timeval{12, 345})
                           .str();
    EXPECT_EQ("{\"t\":\"x\",\"nested\":{\"n\":18446744073709551615,\"s\":-3,\"f\":false},"
              "\"names\":[\"a\",\"b\"],\"kept\":{},\"took\":12.000345}",
              text);
}

}  // namespace
