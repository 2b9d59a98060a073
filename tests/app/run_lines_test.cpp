// The JSON report's first and last lines: the options as read and the
// arguments as given, the outcome with its drops by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_lines.h"

namespace {

bool has(const std::string &line, const std::string &part) { return line.find(part) != std::string::npos; }

TEST(json_start_line, arguments_stay_apart_and_options_show_as_read) {
    std::vector<std::string> words = {"brisand", "-o", "a b", "--json", "-", "-r", "x\"y"};
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    run_settings settings;
    settings.output.output_directory = "a b";
    settings.report.json_path = "-";
    settings.report.community_id_seed = 7;
    settings.input.capture_files = {"x\"y"};
    std::string line = json_start_line(settings, int(argv.size()), argv.data());
    EXPECT_EQ(0u, line.find("{\"@timestamp\":\"")) << line;
    EXPECT_TRUE(has(line, "\"brisand\":{\"kind\":\"start\",\"program\":\"brisand\",\"version\":\"1.3.0\","
                          "\"command_line\":\"brisand -o a b --json - -r x\\\"y\","
                          "\"arguments\":[\"brisand\",\"-o\",\"a b\",\"--json\",\"-\",\"-r\",\"x\\\"y\"]"))
        << line;
    EXPECT_TRUE(has(line, "\"output_directory\":\"a b\"")) << line;
    EXPECT_TRUE(has(line, "\"json\":\"-\",\"community_id_seed\":7")) << line;
    EXPECT_TRUE(has(line, "\"capture_files\":[\"x\\\"y\"]")) << line;
}

TEST(json_run_line, outcome_and_drops_by_name) {
    run_outcome outcome;
    outcome.inputs = {"a.pcap", "b.pcap"};
    outcome.inputs_read = false;
    outcome.packets = 10;
    outcome.flows = 2;
    outcome.drops.add(drop_reason::not_ip);
    outcome.drops.add(drop_reason::not_ip);
    outcome.drops.add(drop_reason::after_byte_limit);
    outcome.status = 1;
    gettimeofday(&outcome.started, nullptr);
    std::string line = json_run_line(outcome);
    EXPECT_TRUE(has(line,
                    "\"brisand\":{\"kind\":\"run\",\"inputs\":[\"a.pcap\",\"b.pcap\"],\"inputs_read\":false,"
                    "\"packets\":10,\"flows\":2,\"drops\":{\"not_ip\":2,\"after_byte_limit\":1},"
                    "\"failed_writes\":0,\"files_not_opened\":0,\"objects_not_written\":0,\"rusage\":{\"utime\":"))
        << line;
    EXPECT_TRUE(has(line, ",\"status\":1}}")) << line;
    // Nothing dropped: an empty object, not a missing one.
    EXPECT_TRUE(has(json_run_line(run_outcome()), "\"drops\":{}"));
}

}  // namespace
