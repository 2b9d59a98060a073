// Carving of every message into object files: names, contents and facts,
// the decode cap, pairing whichever direction ends first, and the sweep of
// an earlier run's objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flow/tcpdemux.h"
#include "flow_end_wiring.h"
#include "http/http_objects.h"
#include "output/output_directory.h"
#include "report/xml.h"
#include "test_util.h"

namespace {

std::string gzip(const std::string &data) { return deflate_coded(data, 31); }

class carving : public ::testing::Test {
protected:
    http_carving carve(const std::string &contents, const std::vector<request_facts> *requests = nullptr) {
        EXPECT_TRUE(write_file(path, contents));
        mapped_flow flow;
        EXPECT_TRUE(flow.map(demux.ring, path));
        return carve_http_messages(demux.ring, options, path, flow, requests);
    }
    std::string object(const std::string &suffix) { return read_file(path + suffix); }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    http_settings options;
    std::string path = dir.file("flow");
};

TEST_F(carving, each_message_gets_its_objects_and_facts) {
    const std::string text(100000, 'z');
    const std::string coded = gzip(text);
    const std::string chunked = "5;x=y\r\nhello\r\n0\r\nT: t\r\n\r\n";
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                              "Content-Length: " +
                              std::to_string(coded.size()) + "\r\n\r\n";
    const std::string second = "HTTP/1.1 200 OK\r\nHost: h\x01\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<request_facts> requests = {{"GET", "/a", ""}, {"GET", "/b", ""}};
    http_carving carved = carve(first + coded + second + chunked, &requests);

    ASSERT_EQ(2u, carved.messages.size());
    EXPECT_EQ(walk_stop::end_of_flow, carved.stop);
    EXPECT_EQ(first.substr(0, first.size() - 2), object("-HTTP-1"));
    EXPECT_EQ(coded, object("-HTTP-1-BODY"));
    EXPECT_EQ(text, object("-HTTP-1-BODY-DECODED"));
    EXPECT_EQ("hello", object("-HTTP-2-BODY"));
    EXPECT_FALSE(file_exists(path + "-HTTP-2-BODY-DECODED"));

    const carved_message &m = carved.messages[0];
    EXPECT_TRUE(m.paired);
    EXPECT_EQ("/a", m.request.target);
    EXPECT_EQ(body_decoding::complete, m.decoding);
    ASSERT_EQ(3u, m.objects.size());
    EXPECT_EQ(first.size(), m.objects[1].file.file_offset);
    EXPECT_EQ(text.size(), m.objects[2].file.len);

    std::string entries = render_object_entries(flow_objects{{}, carved});
    EXPECT_NE(std::string::npos, entries.find("host='h\\x01'"));  // wire bytes kept printable
    EXPECT_NE(std::string::npos, entries.find("request_target='/b'"));
    EXPECT_NE(std::string::npos, entries.find("<http_messages count='2' stop='end_of_flow'"));
}

TEST_F(carving, damage_is_named_and_what_there_is_is_kept) {
    options.max_decoded_body_bytes = 1000;
    const std::string bomb = gzip(std::string(1000000, '\0'));
    const struct {
        const char *what;
        std::string flow;
        const char *body_damage;  // null: whole
        const char *decoding;     // null: none tried
        walk_stop stop;
    } cases[] = {
        {"a bomb is cut at the cap", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + bomb, nullptr, "capped",
         walk_stop::end_of_flow},
        {"a body past the flow's end", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort", "truncated", nullptr,
         walk_stop::body_truncated},
        {"damaged chunked framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXX",
         "invalid_chunked_framing", nullptr, walk_stop::invalid_chunked},
        {"a coding nobody decodes", "HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\n\r\nxx", nullptr,
         "unsupported_coding", walk_stop::end_of_flow},
        {"a corrupt stream", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\nnot deflate", nullptr, "corrupt",
         walk_stop::end_of_flow},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        http_carving carved = carve(c.flow);
        ASSERT_EQ(1u, carved.messages.size());
        const carved_message &m = carved.messages[0];
        EXPECT_STREQ(c.body_damage ? c.body_damage : "", m.body_damage ? m.body_damage : "");
        EXPECT_STREQ(c.decoding ? c.decoding : "", body_decoding_name(m.decoding));
        EXPECT_EQ(walk_stop_name(c.stop), std::string(walk_stop_name(carved.stop)));
        EXPECT_FALSE(object("-HTTP-1-BODY").empty());
        if (m.decoding == body_decoding::capped) {
            EXPECT_EQ(1000u, object("-HTTP-1-BODY-DECODED").size());
        }
    }
}

// A body whose bytes touch a hole or a cut carries the coverage of its own
// bytes, at its own offsets (a chunked body's framing taken off), and says
// it is damaged; a whole one says nothing new, so records of whole flows
// stay as they were.
TEST_F(carving, a_body_over_a_hole_or_a_cut_carries_its_coverage) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "a\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n";
    std::string flow_bytes = head + chunks;
    const uint64_t second_piece = head.size() + 18;  // after "a\r\n0123456789\r\na\r\n"
    for (uint64_t i = 2; i < 5; i++) flow_bytes[second_piece + i] = '\0';
    ASSERT_TRUE(write_file(path, flow_bytes));
    const struct {
        const char *what;
        std::vector<byte_span> holes, cuts;
        uint64_t holes_count, truncated_segments;
        std::vector<byte_span> listed;
    } cases[] = {
        {"whole", {}, {}, 0, 0, {}},
        {"a hole in the second piece", {{second_piece + 2, 3}}, {}, 1, 0, {{12, 3}}},
        {"a cut in the second piece", {{second_piece + 2, 3}}, {{second_piece + 2, 3}}, 1, 1, {{12, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mapped_flow flow;
        ASSERT_TRUE(flow.map(demux.ring, path));
        flow.note_holes(c.holes);
        flow.cuts = c.cuts;
        http_carving carved = carve_http_messages(demux.ring, options, path, flow, nullptr);
        ASSERT_EQ(1u, carved.messages.size());
        const carved_message &m = carved.messages[0];
        ASSERT_EQ(2u, m.objects.size());
        const coverage_facts &body = m.objects[1].coverage;
        EXPECT_FALSE(m.objects[0].coverage.damaged());
        EXPECT_EQ(c.holes_count, body.holes);
        EXPECT_EQ(c.truncated_segments, body.truncated_segments);
        EXPECT_EQ(20u - 3 * c.holes_count, body.captured_bytes);
        ASSERT_EQ(c.listed.size(), body.hole_ranges.size());
        for (size_t i = 0; i < c.listed.size(); i++) EXPECT_EQ(c.listed[i].offset, body.hole_ranges[i].offset);
        const std::string entries = render_object_entries(flow_objects{{}, carved});
        const bool damaged = c.holes_count != 0;
        EXPECT_EQ(damaged, entries.find("complete='no' damage='gap' gap_bytes='3' outcome='damaged'") !=
                               std::string::npos)
            << entries;
        EXPECT_EQ(damaged, entries.find("<coverage captured_bytes='17' holes='1' hole_bytes='3' truncated_segments='" +
                                        std::to_string(c.truncated_segments) + "' truncated_bytes='" +
                                        std::to_string(3 * c.truncated_segments) +
                                        "'><hole offset='12' len='3'/></coverage></byte_run>") != std::string::npos)
            << entries;
        EXPECT_EQ(!damaged, entries.find("outcome=") == std::string::npos && entries.find("<coverage") == std::string::npos);
    }
}

// With a sink, each message goes to it once its objects are on disk, and
// the carving keeps none of them: only their count and the first's kind.
TEST_F(carving, a_sink_takes_each_message_as_it_is_carved_and_none_is_kept) {
    const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_TRUE(write_file(path, request + request + request));
    mapped_flow flow;
    ASSERT_TRUE(flow.map(demux.ring, path));
    std::vector<unsigned> handed;
    carved_message_sink each = [&](const carved_message &m) {
        handed.push_back(m.index);
        EXPECT_EQ(request.substr(0, request.size() - 2), object("-HTTP-" + std::to_string(m.index)));
    };
    http_carving carved = carve_http_messages(demux.ring, options, path, flow, nullptr, each);
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), handed);
    EXPECT_TRUE(carved.messages.empty());
    EXPECT_EQ(3u, carved.message_count);
    EXPECT_TRUE(carved.starts_with_request);
    EXPECT_EQ(walk_stop::end_of_flow, carved.stop);
    EXPECT_EQ(3 * request.size(), carved.stop_offset);
}

// The decoding of a body is told by its bytes, not by how the sender cut
// them: the same legacy zstd frames, the second cut short, sent with
// Content-Length and as two chunks that split the second frame's magic.
TEST_F(carving, a_decoding_outcome_does_not_depend_on_the_framing) {
    const std::string coded = zstd_v05_frame("hello") + zstd_v05_frame("world").substr(0, 6);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\n";
    auto chunk = [](const std::string &data) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const size_t cut = coded.size() - 5;  // two bytes into the second frame
    const std::string framings[] = {
        head + "Content-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded,
        head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(coded.substr(0, cut)) + chunk(coded.substr(cut)) +
            "0\r\n\r\n",
    };
    for (const std::string &flow : framings) {
        SCOPED_TRACE(flow.substr(head.size(), 20));
        http_carving carved = carve(flow);
        ASSERT_EQ(1u, carved.messages.size());
        EXPECT_EQ(body_decoding::truncated, carved.messages[0].decoding);  // `zstd -dc`: premature end
        EXPECT_EQ("hello", object("-HTTP-1-BODY-DECODED"));
    }
}

TEST(remove_stale_http_objects_test, removes_names_of_this_flow_only_and_never_follows_links) {
    scratch_dir dir;
    const std::string flow = dir.file("f");
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep"));
    for (const char *name : {"f-HTTP", "f-HTTPBODY-GZIP", "f-HTTP-1", "f-HTTP-2-BODY", "f-HTTP-3-BODY-DECODED",
                             "f-HTTP-5", "g-HTTP-1", "f-HTTPX"})
        ASSERT_TRUE(write_file(dir.file(name), "stale"));
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("f-HTTPBODY").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("f-HTTP-4").c_str(), 0755));
    remove_stale_http_objects(working_directory(), flow);
    // Index 4 holds a directory, which stays but still counts as present;
    // index 5 follows it, and the search ends at index 6.
    EXPECT_EQ((std::vector<std::string>{"f-HTTP-4", "f-HTTPX", "g-HTTP-1", "victim"}), list_dir(dir.path()));
    EXPECT_EQ("keep", read_file(victim));
}

// The two directions of one connection, ended in either order or at the end
// of the run: the responses are paired with the requests each time.
TEST(pairing_test, whichever_direction_ends_first) {
    enum order { requests_first, responses_first, at_run_end };
    for (order o : {requests_first, responses_first, at_run_end}) {
        SCOPED_TRACE(int(o));
        scratch_dir dir;
        wired_run run(dir.path(), http_carving_options());
        tcpdemux &demux = run.demux;
        const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
        flow_addr up(ipaddr::from_ipv4_bytes(client), ipaddr::from_ipv4_bytes(server), 40000, 80, family_ipv4);
        flow_addr down(up.dst, up.src, up.dport, up.sport, up.family);
        const std::string requests = "HEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n";
        const std::string responses = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        capture_time ts = {1, 0};
        tcpip *a = demux.create_tcpip(up, flow::NO_VLAN, 100, ts, 0);
        tcpip *b = demux.create_tcpip(down, flow::NO_VLAN, 500, ts, 0);
        a->store_packet(reinterpret_cast<const uint8_t *>(requests.data()), uint32_t(requests.size()), 100, 0);
        b->store_packet(reinterpret_cast<const uint8_t *>(responses.data()), uint32_t(responses.size()), 500, 0);
        std::string response_flow = b->out().flow_pathname;
        if (o == requests_first) demux.remove_flow(up);
        if (o != at_run_end) demux.remove_flow(down);
        run.finish();
        EXPECT_EQ(0u, run.ends.extraction()->ended_flow_files_kept());
        std::string text = read_file(dir.file("report.xml"));
        EXPECT_NE(std::string::npos, text.find("request_method='HEAD' request_target='/h'"));
        EXPECT_NE(std::string::npos, text.find("request_method='GET' request_target='/g'"));
        EXPECT_EQ("hello", read_file(response_flow + "-HTTP-2-BODY"));
        EXPECT_FALSE(file_exists(response_flow + "-HTTP-1-BODY"));
    }
}

// A decoder's status keeps its name in the records, and every outcome of
// decoding has a name of its own.
TEST(body_decoding, names_of_the_outcomes) {
    for (decode_status status :
         {decode_status::complete, decode_status::truncated, decode_status::corrupt, decode_status::capped,
          decode_status::unsupported, decode_status::sink_failed, decode_status::no_memory})
        EXPECT_STREQ(decode_status_name(status), body_decoding_name(body_decoding_of(status)));
    std::set<std::string> names;
    for (unsigned value = 0; value <= unsigned(body_decoding::not_written); value++) {
        const std::string name = body_decoding_name(body_decoding(value));
        EXPECT_EQ(value == 0, name.empty()) << value;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

}  // namespace
