#include "report/xml.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string declaration = "<?xml version='1.0' encoding='UTF-8'?>\n";

// What a named-file writer leaves in its file when body has run and the
// writer was closed.
std::string report_after(const std::function<void(xml &)> &body) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    {
        xml writer(path, false);
        body(writer);
        EXPECT_TRUE(writer.close());
    }
    return read_file(path);
}

TEST(xml, fresh_writer_closed_at_once_leaves_only_the_declaration) {
    EXPECT_EQ(report_after([](xml &) {}), declaration);
}

TEST(xml, opening_a_report_truncates_an_old_one) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    ASSERT_TRUE(write_file(path, std::string(5000, 'x')));
    xml writer(path, false);
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(read_file(path), declaration);
}

TEST(xml, nested_elements_indent_two_spaces_per_open_element) {
    std::string report = report_after([](xml &w) {
        w.push("outer", "version='1.0'");
        w.push("inner");
        w.xmlout("leaf", "x");
        w.pop();
        w.pop();
    });
    EXPECT_EQ(report, declaration + "<outer version='1.0'>\n"
                                    "  <inner>\n"
                                    "    <leaf>x</leaf>\n"
                                    "  </inner>\n"
                                    "</outer>\n");
}

TEST(xml, xmlout_forms) {
    const std::string specials = "a<b>c&d'e\"f";
    const struct {
        const char *what;
        std::string tag, value, attribute;
        bool escape;
        std::string line;  // written inside one open element
    } cases[] = {
        {"plain", "name", "value", "", true, "  <name>value</name>\n"},
        {"attribute", "name", "v", "a='1' b='2'", true, "  <name a='1' b='2'>v</name>\n"},
        {"empty value", "name", "", "", true, "  <name />\n"},
        {"empty value, attribute", "hashdigest", "", "type='MD5'", false, "  <hashdigest type='MD5'/>\n"},
        {"empty tag", "", "<raw>text</raw>", "", false, "  <raw>text</raw>\n"},
        {"empty tag and value", "", "", "", true, "  \n"},
        {"escaped", "t", specials, "", true, "  <t>a&lt;b&gt;c&amp;d&apos;e&quot;f</t>\n"},
        {"not escaped", "t", specials, "", false, "  <t>" + specials + "</t>\n"},
        {"NUL as text", "t", std::string("a\0b", 3), "", true, "  <t>a\\x00b</t>\n"},
        {"NUL kept unescaped", "t", std::string("a\0b", 3), "", false, "  <t>" + std::string("a\0b", 3) + "</t>\n"},
        {"UTF-8 kept, a stray byte as text", "t", "caf\xc3\xa9\xff", "", true, "  <t>caf\xc3\xa9\\xff</t>\n"},
    };
    for (const auto &c : cases) {
        std::string report = report_after([&](xml &w) {
            w.push("r");
            w.xmlout(c.tag, c.value, c.attribute, c.escape);
            w.pop();
        });
        EXPECT_EQ(report, declaration + "<r>\n" + c.line + "</r>\n") << c.what;
    }
}

TEST(xml, formatted_and_numeric_elements) {
    std::string report = report_after([](xml &w) {
        w.xmlprintf("empty", "", "%s", "");
        w.xmlprintf("size", "unit='B'", "%d<%s", 5, "&");  // formatted text is not escaped
        w.xmlout("min", int64_t(INT64_MIN));
        w.xmlout("max", uint64_t(UINT64_MAX));
        w.xmlout("zero", uint64_t(0));
    });
    EXPECT_EQ(report, declaration + "<empty></empty>\n"
                                    "<size unit='B'>5<&</size>\n"
                                    "<min>-9223372036854775808</min>\n"
                                    "<max>18446744073709551615</max>\n"
                                    "<zero>0</zero>\n");
}

TEST(xml, comments_and_raw_text) {
    std::string report = report_after([](xml &w) {
        w.push("r");
        w.xmlcomment("a <note> & more");
        w.puts("raw ");
        w.printf("%s=%03d\n", "n", 7);
        w.pop();
    });
    EXPECT_EQ(report, declaration + "<r>\n<!-- a <note> & more -->\nraw n=007\n</r>\n");
}

// A run killed by a signal must leave every finished element just inside
// the root in the report.
TEST(xml, each_one_line_element_reaches_the_file_at_once) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    xml writer(path, false);
    writer.push("evxml");
    writer.xmlout("first", "1");
    EXPECT_EQ(read_file(path), declaration + "<evxml>\n  <first>1</first>\n");
    writer.xmlprintf("second", "", "%d", 2);
    const std::string before = declaration + "<evxml>\n  <first>1</first>\n  <second>2</second>\n";
    EXPECT_EQ(read_file(path), before);
    // A flow's record reaches the kernel whole, closing tag included, in one
    // write: never half a record, nor a finished one without its end.
    writer.push("fileobject");
    writer.xmlout("filename", "f");
    writer.xmlprintf("filesize", "", "%d", 3);
    writer.xmlcomment("inside");
    EXPECT_EQ(read_file(path), before);
    writer.pop();
    EXPECT_EQ(read_file(path), before + "  <fileobject>\n    <filename>f</filename>\n"
                                        "    <filesize>3</filesize>\n<!-- inside -->\n"
                                        "  </fileobject>\n");
    writer.pop();
    EXPECT_TRUE(writer.close());
}

// Gathered records reach the file whole, together: past the batch size,
// when asked, and at the close; a record's parts never go before it ends.
TEST(xml, gathered_records_reach_the_file_whole_and_together) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    xml writer(path, false);
    writer.record_batch_bytes = 60;
    writer.push("evxml");
    writer.write_gathered_records();
    const std::string start = read_file(path);
    EXPECT_EQ(start, declaration + "<evxml>\n");
    const std::string record = "  <fileobject>\n    <filename>f</filename>\n  </fileobject>\n";  // 57 bytes
    auto add_record = [&] {
        writer.push("fileobject");
        writer.xmlout("filename", "f");
        writer.pop();
    };
    add_record();
    EXPECT_EQ(read_file(path), start);
    add_record();  // past the batch: both go
    EXPECT_EQ(read_file(path), start + record + record);
    add_record();
    writer.push("fileobject");
    writer.write_gathered_records();  // inside a record: it waits for its end
    EXPECT_EQ(read_file(path), start + record + record);
    writer.xmlout("filename", "f");
    writer.pop();
    writer.write_gathered_records();
    EXPECT_EQ(read_file(path), start + record + record + record + record);
    add_record();
    writer.pop();
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(read_file(path), start + record + record + record + record + record + "</evxml>\n");
}

TEST(xml, standard_output_writer) {
    testing::internal::CaptureStdout();
    {
        xml writer;
        writer.xmlout("a", "b");
        EXPECT_TRUE(writer.close());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), declaration + "<a>b</a>\n");
}

TEST(xml, xmlprintf_takes_up_to_65535_characters) {
    const std::string longest(65535, 'z');
    std::string report = report_after([&](xml &w) { w.xmlprintf("t", "", "%s", longest.c_str()); });
    EXPECT_EQ(report, declaration + "<t>" + longest + "</t>\n");
}

TEST(xml, escape_and_strip) {
    EXPECT_EQ(xml::xmlescape(""), "");
    EXPECT_EQ(xml::xmlescape(std::string("\0<\0", 3)), "\\x00&lt;\\x00");
    EXPECT_EQ(xml::xmlescape("&amp;"), "&amp;amp;");  // never treated as already escaped
    const struct {
        std::string in, out;
    } strips[] = {
        {"Hello World <X>\tTab", "hello_world_xtab"},
        {"a&b'c\"d\r\ne", "abcde"},
        {"UPPER lower 09 ~!", "upper_lower_09_~!"},
        {"caf\xc3\xa9\x7f\x01", "caf"},
        {"", ""},
    };
    for (const auto &c : strips) EXPECT_EQ(xml::xmlstrip(c.in), c.out) << c.in;
}

// What XML 1.0 cannot hold becomes \xNN text, byte by byte; every valid
// character of any UTF-8 length stays as it is.
TEST(xml, escape_keeps_valid_utf8_and_writes_other_bytes_as_text) {
    const struct {
        const char *what;
        std::string in, out;
    } cases[] = {
        {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
        {"carriage return", "a\r\n", "a\\x0d\n"},
        {"control characters", "\x01\x1f\x7f", "\\x01\\x1f\x7f"},
        {"escape and bell", "\x1b[31m\x07", "\\x1b[31m\\x07"},
        {"backslash", "C:\\x", "C:\\x5cx"},
        {"two, three, four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"lone continuation byte", "\x80", "\\x80"},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"cut sequence before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "\\xef\\xbf\\xbe\\xef\\xbf\\xbf"},
        {"U+FFFD kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"U+10FFFF kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"markup with a stray byte", "<\xff>", "&lt;\\xff&gt;"},
    };
    for (const auto &c : cases) EXPECT_EQ(xml::xmlescape(c.in), c.out) << c.what;
}

// The inline elements of a record: what each builder call makes of the
// markup, every value escaped as xmlescape escapes it.
TEST(xml_element, markup_of_each_form) {
    auto leaf = [](const char *tag) { return xml_element(tag); };
    const struct {
        const char *what;
        xml_element element;
        std::string markup;
    } cases[] = {
        {"neither text nor children: self-closing", leaf("t"), "<t/>"},
        {"empty text: an end tag", leaf("t").text(""), "<t></t>"},
        {"attributes in the order given", leaf("t").attribute("z", "1").attribute("a", "2"), "<t z='1' a='2'/>"},
        {"markup characters escaped", leaf("t").attribute("v", "'\"<&>"), "<t v='&apos;&quot;&lt;&amp;&gt;'/>"},
        {"bytes that are not UTF-8", leaf("t").attribute("host", "h\x01\xff\\"), "<t host='h\\x01\\xff\\x5c'/>"},
        {"valid UTF-8 kept", leaf("t").attribute("v", "caf\xc3\xa9"), "<t v='caf\xc3\xa9'/>"},
        {"numbers as they are", leaf("t").attribute("n", 0ull).attribute("max", 18446744073709551615ull),
         "<t n='0' max='18446744073709551615'/>"},
        {"text escaped", leaf("t").text("a<b&\x7f\x1b"), "<t>a&lt;b&amp;\x7f\\x1b</t>"},
        {"children nest in order",
         leaf("a").attribute("k", "v").child(leaf("b").child(leaf("c").text("x"))).child(leaf("d")),
         "<a k='v'><b><c>x</c></b><d/></a>"},
        {"text before the children", leaf("a").text("t").child(leaf("b")), "<a>t<b/></a>"},
        {"a line end after the element", leaf("a").child(leaf("b")).then_line_end(), "<a><b/></a>\n"},
        {"a child's line end stays inside", leaf("a").child(leaf("b").then_line_end()), "<a><b/>\n</a>"},
    };
    for (const auto &c : cases) {
        std::string out = "before;";
        c.element.append_markup(out);
        EXPECT_EQ(out, "before;" + c.markup) << c.what;
        EXPECT_EQ(c.element.ends_line(), c.markup.back() == '\n') << c.what;
    }
}

// A child is a copy: changing the element afterwards leaves the parent as
// it was when the child was added.
TEST(xml_element, a_child_is_taken_as_it_is_when_added) {
    xml_element child("c");
    xml_element parent("p");
    parent.child(child);
    child.attribute("late", "1").text("late");
    std::string out;
    parent.append_markup(out);
    EXPECT_EQ(out, "<p><c/></p>");
}

TEST(xml_element, inline_elements_sit_at_the_current_depth_with_one_line_end) {
    std::string report = report_after([](xml &w) {
        w.push("outer");
        w.push("inner");
        w.inline_elements({});  // nothing, not even a line end
        w.inline_elements({xml_element("a").attribute("x", "<"), xml_element("b").text("")});
        w.inline_elements({xml_element("c").then_line_end(), xml_element("d").then_line_end()});
        w.pop();
        w.inline_elements({xml_element("e")});
        w.pop();
    });
    EXPECT_EQ(report, declaration + "<outer>\n"
                                    "  <inner>\n"
                                    "    <a x='&lt;'/><b></b>\n"
                                    "    <c/>\n<d/>\n\n"
                                    "  </inner>\n"
                                    "  <e/>\n"
                                    "</outer>\n");
}

// A record too long to hold whole goes to the kernel in parts: the text is
// the same as when its elements are written at once.
TEST(xml_element, inline_elements_one_at_a_time_are_the_same_text_however_long) {
    std::vector<xml_element> elements;
    for (int i = 0; i < 60000; i++)
        elements.push_back(xml_element("byte_run").attribute("n", (unsigned long long)i).then_line_end());
    auto write = [&](xml &w, bool at_once) {
        w.push("fileobject");
        if (at_once) {
            w.inline_elements(elements);
        } else {
            for (const xml_element &element : elements) w.inline_element(element);
            w.end_inline();
        }
        w.end_inline();  // none open: nothing
        w.pop();
    };
    std::string whole = report_after([&](xml &w) { write(w, true); });
    EXPECT_GT(whole.size(), size_t(1) << 20);
    EXPECT_EQ(whole, report_after([&](xml &w) { write(w, false); }));
}

TEST(xml, to8601) {
    const struct {
        time_t sec;
        long usec;
        const char *text;
    } cases[] = {
        {1330837567, 0, "2012-03-04T05:06:07Z"},
        {1330837567, 250, "2012-03-04T05:06:07.000250Z"},
        {1330837567, 5, "2012-03-04T05:06:07.000005Z"},
        {1330837567, 999999, "2012-03-04T05:06:07.999999Z"},
        {0, 0, "1970-01-01T00:00:00Z"},
        {4294967295, 1, "2106-02-07T06:28:15.000001Z"},  // the largest pcap time
        // A microsecond field out of its range carries into the seconds.
        {1330837567, 1000000, "2012-03-04T05:06:08Z"},
        {1330837567, 4294967295, "2012-03-04T06:17:41.967295Z"},
        {1330837567, -1, "2012-03-04T05:06:06.999999Z"},
        {1330837567, -1000001, "2012-03-04T05:06:05.999999Z"},
    };
    for (const auto &c : cases) {
        struct timeval tv {};
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        EXPECT_EQ(xml::to8601(tv), c.text);
    }
}

TEST(xml, make_command_line_joins_arguments_as_they_are) {
    char prog[] = "brisand", opt[] = "-r", spaced[] = "my file.pcap", special[] = "<a&b>";
    char *argv[] = {prog, opt, spaced, special, nullptr};
    EXPECT_EQ(xml::make_command_line(0, argv), "");
    EXPECT_EQ(xml::make_command_line(-1, argv), "");
    EXPECT_EQ(xml::make_command_line(1, argv), "brisand");
    // The space inside an argument cannot be told from the one between two.
    EXPECT_EQ(xml::make_command_line(3, argv), "brisand -r my file.pcap");
    EXPECT_EQ(xml::make_command_line(4, argv), "brisand -r my file.pcap <a&b>");
}

// Register values of a known processor; "clflush_size" is 8 times bits 8-15
// of leaf 1 EBX.
TEST(xml, cpuid_element_from_registers) {
    cpuid_registers registers;
    registers.leaf0_ebx = 0x756e6547;  // "Genu"
    registers.leaf0_edx = 0x49656e69;  // "ineI"
    registers.leaf0_ecx = 0x6c65746e;  // "ntel"
    registers.leaf1_eax = 0x0a3f06a9;  // efamily 0xa3, emodel 0xf, family 6, model 0xa, stepping 9
    registers.leaf1_ebx = 0xc5ab0812;  // apicid 0xc5, nproc 0xab, clflush 8, brand 0x12
    registers.leaf80000006_ecx = 0x01006040;
    std::string report = report_after([&](xml &w) { w.add_cpuid(registers); });
    EXPECT_EQ(report, declaration + "<cpuid>\n"
                                    "  <identification>GenuineIntel</identification>\n"
                                    "  <family>6</family>\n"
                                    "  <model>10</model>\n"
                                    "  <stepping>9</stepping>\n"
                                    "  <efamily>163</efamily>\n"
                                    "  <emodel>15</emodel>\n"
                                    "  <brand>18</brand>\n"
                                    "  <clflush_size>64</clflush_size>\n"
                                    "  <nproc>171</nproc>\n"
                                    "  <apicid>197</apicid>\n"
                                    "  <L1_cache_size>262144</L1_cache_size>\n"
                                    "</cpuid>\n");
}

TEST(xml, cpuid_vendor_text_stops_at_a_nul_byte) {
    cpuid_registers registers;
    registers.leaf0_ebx = 0x00004241;  // "AB", then NULs
    registers.leaf0_edx = 0x44434241;  // "ABCD"
    std::string report = report_after([&](xml &w) { w.add_cpuid(registers); });
    EXPECT_NE(report.find("<identification>ABABCD</identification>\n"), std::string::npos);
}

std::string compiler_text() {
#if defined(__clang__)
    return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#else
    return "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#endif
}

// Replaces the text of every element whose value depends on the machine or
// the clock by "*", after checking that it is a number or a UTC time.
std::string mask_machine_values(const std::string &report) {
    static const std::set<std::string> numeric = {"family", "model",        "stepping", "efamily", "emodel",
                                                  "brand",  "clflush_size", "nproc",    "apicid",  "L1_cache_size",
                                                  "maxrss", "inblock",      "oublock"};
    static const std::set<std::string> seconds = {"utime", "stime", "clocktime"};
    static const std::regex element("^( *)<([A-Za-z_1]+)>(.*)</([A-Za-z_1]+)>$");
    static const std::regex integer("-?[0-9]+");
    static const std::regex decimal_seconds("[0-9]+\\.[0-9]{6}");
    static const std::regex utc_time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    static const std::regex vendor(".{0,12}");
    std::istringstream in(report);
    std::string line, masked;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, element)) {
            std::string tag = m[2], text = m[3];
            const std::regex *shape = nullptr;
            if (numeric.count(tag)) shape = &integer;
            else if (seconds.count(tag)) shape = &decimal_seconds;
            else if (tag == "start_time") shape = &utc_time;
            else if (tag == "identification") shape = &vendor;
            if (shape) {
                EXPECT_TRUE(std::regex_match(text, *shape)) << line;
                line = std::string(m[1]) + "<" + tag + ">*</" + tag + ">";
            }
        }
        masked += line + "\n";
    }
    return masked;
}

std::string expected_cpuid_lines() {
#if defined(__x86_64__) || defined(__i386__)
    std::string lines = "      <cpuid>\n";
    for (const char *tag : {"identification", "family", "model", "stepping", "efamily", "emodel", "brand",
                            "clflush_size", "nproc", "apicid", "L1_cache_size"})
        lines += std::string("        <") + tag + ">*</" + tag + ">\n";
    return lines + "      </cpuid>\n";
#else
    return "";
#endif
}

// The report as a run writes it: the opening elements, one flow record,
// resource use and the closing tag.
void write_small_report(xml &w, const std::string &command_line) {
    w.push("evxml", "xmloutputversion='1.0'");
    w.push("metadata", "\n  xmlns='http://brisand.invalid/ns/evxml' "
                       "\n  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                       "\n  xmlns:dc='http://purl.org/dc/elements/1.1/'");
    w.xmlout("dc:type", "Feature Extraction", "", false);
    w.pop();
    w.add_EVXML_creator("BRISAND", "1.3.0", "", command_line);
    w.push("configuration", "");
    w.pop();
    w.push("fileobject", "");
    w.xmlout("filename", "out/a&b<c>.pcap", "", true);
    w.xmlout("filesize", uint64_t(1234));
    struct timeval start {
    }, end{};
    start.tv_sec = 1330837567;
    end.tv_sec = 1330837568;
    end.tv_usec = 5;
    w.xmlout("brisand", "",
             "startime='" + xml::to8601(start) + "' endtime='" + xml::to8601(end) +
                 "' src_ipn='10.0.0.1' dst_ipn='10.0.0.2' packets='3' srcport='1025' "
                 "dstport='80' family='2' out_of_order_count='0' ",
             false);
    w.xmlout("hashdigest", "d41d8cd98f00b204e9800998ecf8427e", "type='MD5'", false);
    w.pop();
    w.add_rusage();
    w.pop();
}

TEST(xml, complete_report_is_exact_and_well_formed) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    {
        xml writer(path, false);
        write_small_report(writer, "brisand -r in&out.pcap -o <dir>");
        ASSERT_TRUE(writer.close());
    }
    std::string report = read_file(path);
    std::string expected = declaration +
                           "<evxml xmloutputversion='1.0'>\n"
                           "  <metadata \n"
                           "  xmlns='http://brisand.invalid/ns/evxml' \n"
                           "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' \n"
                           "  xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
                           "    <dc:type>Feature Extraction</dc:type>\n"
                           "  </metadata>\n"
                           "  <creator version='1.0'>\n"
                           "    <program>BRISAND</program>\n"
                           "    <version>1.3.0</version>\n"
                           "    <build_environment>\n"
                           "      <compiler>" +
                           compiler_text() +
                           "</compiler>\n"
                           "    </build_environment>\n"
                           "    <execution_environment>\n" +
                           expected_cpuid_lines() +
                           "      <command_line>brisand -r in&amp;out.pcap -o &lt;dir&gt;"
                           "</command_line>\n"
                           "      <start_time>*</start_time>\n"
                           "    </execution_environment>\n"
                           "  </creator>\n"
                           "  <configuration>\n"
                           "  </configuration>\n"
                           "  <fileobject>\n"
                           "    <filename>out/a&amp;b&lt;c&gt;.pcap</filename>\n"
                           "    <filesize>1234</filesize>\n"
                           "    <brisand startime='2012-03-04T05:06:07Z' "
                           "endtime='2012-03-04T05:06:08.000005Z' src_ipn='10.0.0.1' "
                           "dst_ipn='10.0.0.2' packets='3' srcport='1025' dstport='80' family='2' "
                           "out_of_order_count='0' />\n"
                           "    <hashdigest type='MD5'>d41d8cd98f00b204e9800998ecf8427e"
                           "</hashdigest>\n"
                           "  </fileobject>\n"
                           "  <rusage>\n"
                           "    <utime>*</utime>\n"
                           "    <stime>*</stime>\n"
                           "    <maxrss>*</maxrss>\n"
                           "    <clocktime>*</clocktime>\n"
                           "    <inblock>*</inblock>\n"
                           "    <oublock>*</oublock>\n"
                           "  </rusage>\n"
                           "</evxml>\n";
    EXPECT_EQ(mask_machine_values(report), expected);

    if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    std::string lint = "xmllint --noout '" + path + "' 2>&1";
    EXPECT_EQ(system(lint.c_str()), 0) << report;
}

TEST(xml, source_revision_stands_between_version_and_build_environment) {
    std::string report = report_after([](xml &w) { w.add_EVXML_creator("P", "V", "r42", "cmd"); });
    EXPECT_NE(report.find("  <version>V</version>\n  <svn_version>r42</svn_version>\n"
                          "  <build_environment>\n"),
              std::string::npos)
        << report;
    std::string without = report_after([](xml &w) { w.add_EVXML_creator("P", "V", "", "cmd"); });
    EXPECT_EQ(without.find("svn_version"), std::string::npos);
}

// A file-size limit stands in for a full disk: every write past it fails
// with EFBIG once the signal is ignored, as the program does at start.
[[noreturn]] void write_report_beyond_a_file_size_limit(const std::string &path) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    xml writer(path, false);
    writer.push("evxml");
    writer.xmlout("a", "b");
    writer.xmlout("c", std::string(100000, 'd'));
    writer.xmlout("e", "f");
    writer.pop();
    _exit(writer.close() ? 0 : 3);
}

TEST(xml_death, report_on_a_full_disk_fails_at_close_with_the_error) {
    scratch_dir dir;
    const std::string path = dir.file("report.xml");
    EXPECT_EXIT(write_report_beyond_a_file_size_limit(path), testing::ExitedWithCode(3),
                "^brisand: " + path + ": write failed: File too large\n$");
    // Cut back to the last whole element and closed, so it stays well-formed;
    // nothing after the cut element is written.
    EXPECT_EQ(read_file(path),
              declaration + "<evxml>\n  <a>b</a>\n<!-- cut short: write failed: File too large -->\n</evxml>\n");
}

// Written through, a link would overwrite its target with the report; a
// FIFO would block the run. Nothing is written to either.
TEST(xml_death, report_path_that_is_not_a_regular_file_is_refused) {
    scratch_dir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "evidence"));
    const std::string link = dir.file("link.xml"), dangling = dir.file("dangling.xml"), fifo = dir.file("fifo.xml");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("absent").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string hard_link = dir.file("hard.xml");
    ASSERT_EQ(::link(victim.c_str(), hard_link.c_str()), 0);
    const struct {
        std::string path;
        entry_refusal why;
        const char *text;
    } cases[] = {
        {link, entry_refusal::symbolic_link, "a symbolic link"},
        {dangling, entry_refusal::symbolic_link, "a symbolic link"},
        {fifo, entry_refusal::not_regular_file, "not a regular file"},
        {"/dev/null", entry_refusal::not_regular_file, "not a regular file"},
        {hard_link, entry_refusal::other_links, "a regular file with other links"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xml::refusal(c.path), c.why) << c.path;
        xml refused(c.path, false);
        EXPECT_EQ(c.path + ": " + c.text + "; not used as the report", refused.open_failure());
    }
    EXPECT_EQ(read_file(victim), "evidence");
    EXPECT_FALSE(file_exists(dir.file("absent")));
    ASSERT_EQ(unlink(hard_link.c_str()), 0);
    EXPECT_EQ(xml::refusal(victim), entry_refusal::none);
    EXPECT_EQ(xml::refusal(dir.file("absent")), entry_refusal::none);
    EXPECT_EQ(xml::refusal(dir.path()), entry_refusal::none);
}

TEST(xml_failure, report_that_cannot_be_opened_says_why_and_writes_nothing) {
    scratch_dir dir;
    std::string path = dir.file("missing/report.xml");
    xml writer(path, false);
    EXPECT_EQ(path + ": No such file or directory", writer.open_failure());
    writer.push("ignored");
    EXPECT_FALSE(file_exists(path));
}

// A fault in the program's own use of the writer stops the report where it
// is: nothing more is written, and closing it fails, so the run's status
// is 1.
TEST(xml_failure, tag_with_a_space_stops_the_report_after_the_indentation) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    {
        xml writer(path, false);
        writer.push("outer");
        testing::internal::CaptureStderr();
        writer.xmlout("bad tag", "v");
        writer.xmlout("later", "v");
        EXPECT_FALSE(writer.close());
        EXPECT_EQ("brisand: " + path + ": tag 'bad tag' contains space; nothing more is written\nbrisand: " + path +
                      ": write failed: " + strerror(EINVAL) + "\n",
                  testing::internal::GetCapturedStderr());
    }
    EXPECT_EQ(read_file(path), declaration + "<outer>\n  ");
    // Closing tags lose their "/" before the check.
    xml writer(path, false);
    testing::internal::CaptureStderr();
    writer.tagout("/two words", "");
    EXPECT_FALSE(writer.close());
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find(
                      "brisand: " + path + ": tag 'two words' contains space; nothing more is written\n"));
}

TEST(xml_failure, formatted_text_longer_than_the_buffer_stops_the_report) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    const std::string too_long(65536, 'z');
    {
        xml writer(path, false);
        testing::internal::CaptureStderr();
        writer.xmlprintf("t", "", "%s", too_long.c_str());
        EXPECT_FALSE(writer.close());
        EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find(
                          "brisand: " + path + ": an element's text cannot be formatted: " + strerror(EOVERFLOW) +
                          "; nothing more is written\n"));
    }
    // printf, which writes raw text into the report, reports there.
    xml writer(path, false);
    testing::internal::CaptureStderr();
    writer.printf("%s", too_long.c_str());
    EXPECT_FALSE(writer.close());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), declaration + "xml::xmlprintf: " + strerror(EOVERFLOW));
}

#ifndef NDEBUG
TEST(xml_death, pop_with_nothing_open_is_a_programming_error) {
    scratch_dir dir;
    std::string path = dir.file("report.xml");
    EXPECT_DEATH(
        {
            xml writer(path, false);
            writer.push("only");
            writer.pop();
            writer.pop();
        },
        "tag_stack.size\\(\\) ?> ?0");
}
#endif

}  // namespace
