// The command line read into settings: what each option sets, what the
// options together refuse, and the messages given on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

struct parse_result {
    command_line parsed;
    std::string standard_error;
    std::string standard_output;
};

parse_result parse(std::vector<std::string> words) {
    words.insert(words.begin(), "brisand");
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    parse_result result;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    result.parsed = parse_command_line(int(words.size()), argv.data());
    result.standard_output = ::testing::internal::GetCapturedStdout();
    result.standard_error = ::testing::internal::GetCapturedStderr();
    return result;
}

using settings_check = std::function<void(const run_settings &)>;

struct settings_case {
    std::vector<std::string> words;
    settings_check check;
    std::string messages = "";  // on standard error, as read
};

void expect_settings(const std::vector<settings_case> &cases) {
    for (const settings_case &c : cases) {
        std::string shown = ::testing::PrintToString(c.words);
        parse_result result = parse(c.words);
        EXPECT_EQ(command_line_action::run, result.parsed.action) << shown << result.standard_error;
        EXPECT_EQ(c.messages, result.standard_error) << shown;
        c.check(result.parsed.settings);
    }
}

const std::string default_template = "%A.%a-%B.%b%V%v%C%c";

TEST(parse_command_line, defaults_without_options) {
    parse_result result = parse({});
    const run_settings &s = result.parsed.settings;
    EXPECT_EQ(command_line_action::run, result.parsed.action);
    EXPECT_EQ("", result.standard_error);
    EXPECT_EQ(1, s.debug_level);
    EXPECT_EQ(default_template, s.flow.filename_template);
    EXPECT_EQ(1000000u, s.flow.min_skip_bytes);
    EXPECT_TRUE(s.flow.output_enabled);
    EXPECT_FALSE(s.flow.console.enabled);
    EXPECT_TRUE(s.http.decode_bodies);
    EXPECT_EQ(uint64_t(1) << 30, s.http.max_decoded_body_bytes);
    EXPECT_EQ(size_t(32) << 20, s.decode.fragment_memory_cap_bytes);
    EXPECT_EQ(".", s.output.output_directory);
    EXPECT_EQ("./report.xml", s.report_path);
    EXPECT_EQ(0u, s.output.writer_threads);
    EXPECT_TRUE(s.input.promiscuous);
    EXPECT_FALSE(s.input.device);
}

TEST(parse_command_line, letters_of_a_and_f) {
    expect_settings({
        {{"-a"},
         [](const run_settings &s) {
             EXPECT_TRUE(s.http.split_first_response && s.http.carve_messages && s.flow.md5);
         }},
        {{"-AH"},
         [](const run_settings &s) {
             EXPECT_TRUE(s.http.split_first_response);
             EXPECT_FALSE(s.http.carve_messages || s.flow.md5);
         }},
        {{"-AOH", "-Z"},
         [](const run_settings &s) {
             EXPECT_TRUE(s.http.split_first_response && s.http.carve_messages);
             EXPECT_FALSE(s.http.decode_bodies);
         }},
        {{"-FXM"},
         [](const run_settings &s) {
             EXPECT_FALSE(s.flow.output_enabled);
             EXPECT_TRUE(s.flow.md5);
             EXPECT_EQ(default_template, s.flow.filename_template);
         }},
    });
}

TEST(parse_command_line, templates_and_their_rewrites_in_command_line_order) {
    struct template_case {
        std::vector<std::string> words;
        std::string name_template;
    };
    const template_case cases[] = {
        {{"-Fc"}, "%A.%a-%B.%b%V%vc%#"},      {{"-Ft"}, "%tT" + default_template},
        {{"-FT"}, "%T" + default_template},   {{"-Ft", "-FT"}, "%T%tT" + default_template},
        {{"-T", "x", "-Ft"}, "%tTx"},         {{"-Ft", "-T", "x"}, "x"},
        {{"-T", "%A-%B", "-Fc"}, "%A-%Bc%#"}, {{"-T", "%C%c_%%c", "-Fc"}, "c%#_%%c"},
    };
    for (const template_case &c : cases) {
        parse_result result = parse(c.words);
        EXPECT_EQ(command_line_action::run, result.parsed.action) << result.standard_error;
        EXPECT_EQ(c.name_template, result.parsed.settings.flow.filename_template);
    }
}

TEST(parse_command_line, console_modes_and_binary_output) {
    auto console_is = [](bool enabled, bool header_suppressed, bool strip) {
        return [=](const run_settings &s) {
            EXPECT_EQ(enabled, s.flow.console.enabled);
            EXPECT_EQ(header_suppressed, s.flow.console.header_suppressed);
            EXPECT_EQ(strip, s.flow.console.strip_nonprintable);
        };
    };
    expect_settings({
        {{"-c"}, console_is(true, false, true)},
        {{"-C"}, console_is(true, true, true)},
        {{"-C", "-c"}, console_is(true, true, true)},
        {{"-s"}, console_is(false, false, true)},
        // -B wins wherever it stands.
        {{"-c", "-B"}, console_is(true, false, false)},
        {{"-B", "-C"}, console_is(true, true, false)},
        {{"-B", "-s"}, console_is(false, false, false)},
        {{"-e"}, [](const run_settings &s) { EXPECT_TRUE(s.flow.console.colour); }},
    });
}

TEST(parse_command_line, numbers_and_their_bounds) {
    expect_settings({
        {{"-b", "1000"}, [](const run_settings &s) { EXPECT_EQ(1000u, s.flow.max_bytes_per_flow); }},
        {{"-b", "-1"}, [](const run_settings &s) { EXPECT_EQ(UINT64_MAX, s.flow.max_bytes_per_flow); }},
        {{"-E", "10"}, [](const run_settings &s) { EXPECT_EQ(10u, s.http.max_decoded_body_bytes); }},
        {{"-M", "1"}, [](const run_settings &s) { EXPECT_EQ(size_t(1) << 20, s.decode.fragment_memory_cap_bytes); }},
        {{"-M", "1048576"},
         [](const run_settings &s) { EXPECT_EQ(size_t(1) << 40, s.decode.fragment_memory_cap_bytes); }},
        {{"-I", "30"}, [](const run_settings &s) { EXPECT_EQ(30, s.flow.idle_timeout_seconds); }},
        {{"-j", "1"}, [](const run_settings &s) { EXPECT_EQ(1u, s.output.writer_threads); }},
        {{"-j", "256"}, [](const run_settings &s) { EXPECT_EQ(256u, s.output.writer_threads); }},
        {{"-m", "-1"}, [](const run_settings &s) { EXPECT_EQ(UINT32_MAX, s.flow.min_skip_bytes); }},
        {{"-f", "7"}, [](const run_settings &s) { EXPECT_EQ(7, s.output.descriptor_limit); }},
        {{"-f", "6"},
         [](const run_settings &s) { EXPECT_EQ(0, s.output.descriptor_limit); },
         "brisand: warning: -f flag must be used with argument >= 7\n"},
        {{"-d", "0", "-f", "6"}, [](const run_settings &s) { EXPECT_EQ(0, s.output.descriptor_limit); }},
        {{"-d", "-5"},
         [](const run_settings &s) { EXPECT_EQ(1, s.debug_level); },
         "brisand: warning: -d flag with 0 debug level '-5'\n"},
        {{"-v"}, [](const run_settings &s) { EXPECT_EQ(10, s.debug_level); }},
    });
}

TEST(parse_command_line, inputs_outputs_and_the_filter_expression) {
    expect_settings({
        {{"-r", "a", "-R", "b", "-r", "c", "-i", "eth0", "-p", "tcp", "port", "80"},
         [](const run_settings &s) {
             EXPECT_EQ((std::vector<std::string>{"a", "c"}), s.input.capture_files);
             EXPECT_EQ((std::vector<std::string>{"b"}), s.input.finishing_files);
             EXPECT_EQ("eth0", s.input.device.value_or("none"));
             EXPECT_FALSE(s.input.promiscuous);
             EXPECT_EQ("tcp port 80", s.input.filter_expression);
         }},
        {{"-o", "out"}, [](const run_settings &s) { EXPECT_EQ("out/report.xml", s.report_path); }},
        {{"-X", "r.xml", "-o", "out"},
         [](const run_settings &s) {
             EXPECT_EQ("r.xml", s.report_path);
             EXPECT_EQ("out", s.output.output_directory);
         }},
        {{"-P"}, [](const run_settings &s) { EXPECT_TRUE(s.flow.keep_open_after_fin); }},
        {{"--json", "r.json"}, [](const run_settings &s) { EXPECT_EQ("r.json", s.report.json_path); }},
        {{"--json=-", "-o", "out"}, [](const run_settings &s) { EXPECT_EQ("-", s.report.json_path); }},
        // With console mode the JSON report may still go to a file.
        {{"-c", "--json", "r.json"}, [](const run_settings &s) { EXPECT_EQ("r.json", s.report.json_path); }},
        {{},
         [](const run_settings &s) {
             EXPECT_EQ("", s.report.json_path);
             EXPECT_EQ(0, s.report.community_id_seed);
         }},
        {{"--community-id-seed", "0"}, [](const run_settings &s) { EXPECT_EQ(0, s.report.community_id_seed); }},
        {{"--community-id-seed=65535"}, [](const run_settings &s) { EXPECT_EQ(65535, s.report.community_id_seed); }},
        {{"--community-id-seed", "007"}, [](const run_settings &s) { EXPECT_EQ(7, s.report.community_id_seed); }},
        {{},
         [](const run_settings &s) {
             EXPECT_EQ(overlap_policy::last, s.flow.overlap);
             EXPECT_FALSE(s.flow.overlap_bytes);
         }},
        {{"--overlap", "first", "--overlap-bytes"},
         [](const run_settings &s) {
             EXPECT_EQ(overlap_policy::first, s.flow.overlap);
             EXPECT_TRUE(s.flow.overlap_bytes);
         }},
        {{"--overlap=first", "--overlap=last"},
         [](const run_settings &s) { EXPECT_EQ(overlap_policy::last, s.flow.overlap); }},
        {{"--tls-keylog", "a.keys", "-r", "c", "--tls-keylog=b.keys"},
         [](const run_settings &s) {
             EXPECT_EQ((std::vector<std::string>{"a.keys", "b.keys"}), s.tls.key_log_files);
         }},
    });
}

// Echoes come as each option is read, at the level in force then.
TEST(parse_command_line, echoes_follow_the_level_of_the_moment) {
    const std::string console_echo = "brisand: printing packets to console only\n"
                                     "brisand: converting non-printable characters to '.'\n";
    EXPECT_EQ(console_echo + "brisand: force binary output\n", parse({"-v", "-c", "-B"}).standard_error);
    EXPECT_EQ("", parse({"-c", "-v"}).standard_error);
    EXPECT_EQ("brisand: min_skip set to 5\n", parse({"-d", "10", "-m", "5", "-d", "1", "-m", "6"}).standard_error);
    EXPECT_EQ("capturing max of 9 bytes per flow.\n", parse({"-d", "2", "-b", "9"}).standard_output);
    EXPECT_EQ("", parse({"-b", "9", "-d", "2"}).standard_output);
}

struct refusal_case {
    std::vector<std::string> words;
    command_line_action action;
    std::string messages;  // given while reading
    std::string refusal;   // for main to give
};

template <size_t count>
void expect_refusals(const refusal_case (&cases)[count]) {
    for (const refusal_case &c : cases) {
        parse_result result = parse(c.words);
        std::string shown = ::testing::PrintToString(c.words);
        EXPECT_EQ(c.action, result.parsed.action) << shown;
        EXPECT_EQ(c.messages, result.standard_error) << shown;
        EXPECT_EQ(c.refusal, result.parsed.refusal) << shown;
    }
}

TEST(parse_command_line, refusals) {
    const command_line_action usage = command_line_action::usage_error;
    const command_line_action refuse = command_line_action::refuse;
    const refusal_case cases[] = {
        {{"-E", "0"}, usage, "brisand: -E needs a positive number of bytes, not '0'\n", ""},
        {{"--overlap", "First"}, usage, "brisand: --overlap needs first or last, not 'First'\n", ""},
        {{"-M", "0"}, usage, "brisand: -M needs a number of MiB from 1 to 1048576, not '0'\n", ""},
        {{"-M", "1048577"}, usage, "brisand: -M needs a number of MiB from 1 to 1048576, not '1048577'\n", ""},
        {{"-I", "0"}, usage, "brisand: error: -I needs a number of seconds of 1 or more, not '0'\n", ""},
        {{"-j", "0"}, usage, "brisand: error: -j needs a number of threads of 1 or more, not '0'\n", ""},
        {{"-j", "257"}, usage, "brisand: error: -j takes at most 256 threads, not '257'\n", ""},
        {{"-Fcq"}, usage, "brisand: -F invalid format specification 'q'\n", ""},
        {{"-Ax", "-Fy"},
         usage,
         "brisand: -A invalid after processing 'x'\nbrisand: -F invalid format specification 'y'\n",
         ""},
        {{"-q"}, usage, "brisand: invalid option -- 'q'\n", ""},
        {{"-d", "0", "-q"}, usage, "brisand: invalid option -- 'q'\n", ""},
        {{"--tls-keylog"}, usage, "brisand: option '--tls-keylog' requires an argument\n", ""},
        // A refused option comes first: the lock and the template are not looked at.
        {{"-q", "-L", "x", "-T", "%Q"}, usage, "brisand: invalid option -- 'q'\n", ""},
        // Options after the expression are read too: a refused one among them.
        {{"-r", "x", "port", "80", "-q"}, usage, "brisand: invalid option -- 'q'\n", ""},
        {{"-L", "x"}, refuse, "", "attempt to create lock pthreads not present"},
        {{"-L", "x", "-T", "%Q"}, refuse, "", "attempt to create lock pthreads not present"},
        {{"-T", "%A%"}, refuse, "", "Invalid filename_template: %A% cannot end with a %"},
        {{"-T", "%Q", "-FX"}, refuse, "", "Invalid filename_template: %Q; unknown character: Q"},
        {{"-T", "%", "-Ft"}, refuse, "", "Invalid filename_template: %tT% cannot end with a %"},
        {{"--json", "-", "-c"},
         refuse,
         "",
         "--json -: standard output carries the console output of -c and -C; give the JSON report a file"},
        {{"-C", "--json", "-"},
         refuse,
         "",
         "--json -: standard output carries the console output of -c and -C; give the JSON report a file"},
        {{"--json", "out/report.xml", "-o", "out"}, refuse, "", "--json out/report.xml: that is the XML report's file"},
        {{"--json"}, usage, "brisand: option '--json' requires an argument\n", ""},
    };
    for (const char *seed : {"65536", "-1", "", "1e3", "0x10", " 5", "99999999999999999999"}) {
        parse_result result = parse({"--community-id-seed", seed});
        EXPECT_EQ(command_line_action::usage_error, result.parsed.action) << seed;
        EXPECT_EQ(std::string("brisand: --community-id-seed needs a number from 0 to 65535, not '") + seed + "'\n",
                  result.standard_error);
    }
    expect_refusals(cases);
}

TEST(parse_command_line, help_and_version_stop_the_reading) {
    parse_result help = parse({"-m", "5", "-T", "%Q", "-h", "-q", "-V"});
    EXPECT_EQ(command_line_action::show_usage, help.parsed.action);
    EXPECT_EQ("", help.standard_error);
    // The usage text shows the values read before -h.
    EXPECT_EQ(5u, help.parsed.settings.flow.min_skip_bytes);
    EXPECT_EQ("%Q", help.parsed.settings.flow.filename_template);
    parse_result version = parse({"-V", "-h", "-q"});
    EXPECT_EQ(command_line_action::show_version, version.parsed.action);
    EXPECT_EQ("", version.standard_error);
    // The long names are told from the letters: they answer as GNU tools do.
    EXPECT_EQ(command_line_action::show_help, parse({"--help", "-V"}).parsed.action);
    EXPECT_EQ(command_line_action::show_version_long, parse({"--version", "-h"}).parsed.action);
    EXPECT_EQ(command_line_action::show_usage, parse({"-r", "x", "port", "80", "-h"}).parsed.action);
}

// -D lists once every option is read: a refused option still wins.
TEST(parse_command_line, interface_list_after_the_options) {
    EXPECT_EQ(command_line_action::list_interfaces, parse({"-D"}).parsed.action);
    EXPECT_EQ(command_line_action::list_interfaces, parse({"--list-interfaces", "-i", "lo"}).parsed.action);
    EXPECT_EQ(command_line_action::usage_error, parse({"-D", "-q"}).parsed.action);
    EXPECT_EQ(command_line_action::show_usage, parse({"-D", "-h"}).parsed.action);
}

// Options may follow the filter expression's words, as tcpdump allows;
// "--" ends the options, and what follows it is the expression's.
TEST(parse_command_line, options_after_the_expression) {
    expect_settings({
        {{"-r", "f.pcap", "port", "80", "-o", "out"},
         [](const run_settings &s) {
             EXPECT_EQ("port 80", s.input.filter_expression);
             EXPECT_EQ("out", s.output.output_directory);
             EXPECT_EQ((std::vector<std::string>{"f.pcap"}), s.input.capture_files);
         }},
        {{"tcp", "-r", "a", "and", "--read=b", "not", "port", "22", "-a"},
         [](const run_settings &s) {
             EXPECT_EQ("tcp and not port 22", s.input.filter_expression);
             EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.input.capture_files);
             EXPECT_TRUE(s.flow.md5);
         }},
        {{"-r", "a", "port", "80", "--", "-o", "x"},
         [](const run_settings &s) {
             EXPECT_EQ("port 80 -o x", s.input.filter_expression);
             EXPECT_EQ(".", s.output.output_directory);
         }},
    });
    // The words stay where the user put them, for the records that show them.
    std::vector<std::string> given = {"brisand", "-r", "f", "port", "80", "-o", "out"};
    std::vector<char *> argv;
    for (std::string &word : given) argv.push_back(&word[0]);
    std::vector<char *> before = argv;
    argv.push_back(nullptr);
    parse_command_line(int(given.size()), argv.data());
    argv.pop_back();
    EXPECT_EQ(before, argv);
    // The shards' options text is the same wherever the options stood.
    EXPECT_EQ(parse({"-a", "-r", "x", "port", "80"}).parsed.settings.shard_options,
              parse({"-a", "port", "-r", "x", "80"}).parsed.settings.shard_options);
}

TEST(print_usage, shows_the_values_read_so_far) {
    run_settings settings;
    settings.flow.min_skip_bytes = 42;
    settings.flow.filename_template = "%t-%A";
    ::testing::internal::CaptureStdout();
    print_usage(settings, "prog", stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, text.find("usage: prog [-aDchpsv]"));
    EXPECT_NE(std::string::npos, text.find("skip before starting a new stream (default 42).\n"));
    EXPECT_NE(std::string::npos, text.find("filename template (default %t-%A)\n"));
    EXPECT_NE(std::string::npos, text.find("Default filename template is %t-%A\n"));
}

}  // namespace

// --shard K/N: the numbers as written, strictly; a shard's report beside
// the others'; what the shards must share, in one canonical form.
TEST(parse_command_line, shard_numbers_and_report_names) {
    expect_settings({
        {{"--shard", "0/1", "-r", "x"},
         [](const run_settings &s) {
             EXPECT_EQ(0u, s.shard.index);
             EXPECT_EQ(1u, s.shard.count);
             EXPECT_EQ("./report.0-of-1.xml", s.report_path);
         }},
        {{"--shard=6/7", "-o", "d", "-r", "x"},
         [](const run_settings &s) {
             EXPECT_EQ(6u, s.shard.index);
             EXPECT_EQ(7u, s.shard.count);
             EXPECT_EQ("d/report.6-of-7.xml", s.report_path);
         }},
        {{"--shard", "2/3", "-X", "mine.xml", "-r", "x"},
         [](const run_settings &s) { EXPECT_EQ("mine.xml", s.report_path); }},
        {{"-r", "x"},
         [](const run_settings &s) {
             EXPECT_FALSE(s.shard.enabled());
             EXPECT_EQ("./report.xml", s.report_path);
         }},
        // One command line for every shard: the JSON and HTML files take the
        // shard's name before their extension, standard output stays.
        {{"--shard", "2/8", "--json", "out/flows.json", "--html", "a.b/index", "-r", "x"},
         [](const run_settings &s) {
             EXPECT_EQ("out/flows.2-of-8.json", s.report.json_path);
             EXPECT_EQ("a.b/index.2-of-8", s.report.html_path);
         }},
        {{"--shard", "0/2", "--json", "-", "--html", ".page", "-r", "x"},
         [](const run_settings &s) {
             EXPECT_EQ("-", s.report.json_path);
             EXPECT_EQ(".page.0-of-2", s.report.html_path);
         }},
        {{"--json", "flows.json", "-r", "x"},
         [](const run_settings &s) { EXPECT_EQ("flows.json", s.report.json_path); }},
    });
    for (const char *bad :
         {"1/1", "0/0", "-1/2", "+0/2", "a/2", "1/", "/2", "1/2x", "1 /2", "0/65537", "99999999999999999999/2", "12"}) {
        parse_result result = parse({"--shard", bad, "-r", "x"});
        EXPECT_EQ(command_line_action::usage_error, result.parsed.action) << bad;
        EXPECT_EQ(std::string("brisand: --shard needs K/N with 0 <= K < N <= 65536, not '") + bad + "'\n",
                  result.standard_error);
    }
}

TEST(parse_command_line, shard_options_leave_out_what_shards_differ_in) {
    // The same run, written two ways: letters run together, an argument
    // attached, a long option with "=", the report elsewhere.
    parse_result a = parse({"-aXone.xml", "--shard=0/2", "-j", "4", "-r", "in put", "port", "80"});
    parse_result b = parse({"-a", "--shard", "1/2", "-j4", "-X", "two.xml", "-r", "in put", "port", "80"});
    EXPECT_EQ(command_line_action::run, a.parsed.action);
    EXPECT_EQ("-a -j 4 -r in\\ put -- port 80", a.parsed.settings.shard_options);
    EXPECT_EQ(a.parsed.settings.shard_options, b.parsed.settings.shard_options);
    EXPECT_NE(a.parsed.settings.shard_options,
              parse({"-a", "-j", "4", "-r", "in", "put"}).parsed.settings.shard_options);
}

TEST(parse_command_line, shard_and_merge_refusals) {
    const refusal_case cases[] = {
        {{"--shard", "0/2", "-i", "eth0"},
         command_line_action::refuse,
         "",
         "--shard splits capture files (-r, -R); a live capture cannot be shared between runs"},
        {{"--shard", "0/2"},
         command_line_action::refuse,
         "",
         "--shard splits capture files (-r, -R); a live capture cannot be shared between runs"},
        {{"--merge", "out.xml", "-a", "r.xml"},
         command_line_action::usage_error,
         "brisand: --merge takes the merged report's path and the shards' reports, no other option\n",
         ""},
    };
    expect_refusals(cases);
    parse_result merge = parse({"--merge", "out.xml", "a.xml", "b.xml"});
    EXPECT_EQ(command_line_action::merge, merge.parsed.action);
    EXPECT_EQ("out.xml", merge.parsed.settings.merge_output);
    EXPECT_EQ((std::vector<std::string>{"a.xml", "b.xml"}), merge.parsed.settings.merge_inputs);
}
