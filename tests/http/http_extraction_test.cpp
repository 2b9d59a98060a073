// The HTTP stage at a flow's end: which flows are split (-AH), the flow
// file read back, and the entries the split leaves for the record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "flow/tcpdemux.h"
#include "flow_end_wiring.h"
#include "http/http_extraction.h"
#include "report/xml.h"
#include "tcp_feed.h"
#include "test_util.h"

namespace {

const char response_43[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char header_36[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";

// The flow of these tests: 10.0.0.2:80 to 10.0.0.1:40000, written to a
// file named "flow" in a scratch directory.
class extraction_at_end : public ::testing::Test {
protected:
    void SetUp() override {
        demux.output_directory = dir.path();
        options.split_first_response = true;
        output.flow_pathname = path;
        output.file.created = true;
        output.head_image_lost = true;  // no image of its first bytes: the file is read
    }
    flow_objects extract_objects() {
        http_extraction stage(options, demux.ring, demux.flow_map);
        return stage.extract(ended_flow{facts, output, false});
    }
    std::string extract(const std::string &contents) {
        EXPECT_TRUE(write_file(path, contents));
        return render_object_entries(extract_objects());
    }
    std::string object(const char *suffix) { return read_file(path + suffix); }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    http_settings options;
    std::string path = dir.file("flow");
    const flow facts{flow_addr(ipv4_address(10, 0, 0, 2), ipv4_address(10, 0, 0, 1), 80, 40000, family_ipv4),
                     flow::NO_VLAN,
                     {},
                     {},
                     0,
                     0};
    flow_output output;
};

// Only a flow that starts with "HTTP/1.1 " is split: the first bytes
// decide, before the file is mapped.
TEST_F(extraction_at_end, splits_only_a_flow_that_starts_as_an_http_1_1_response) {
    const struct {
        const char *what;
        std::string contents;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nhello"},
        {"a request", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\nhello"},
        {"shorter than the status prefix", "HTTP/1.1"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ("", extract(c.contents));
        EXPECT_EQ(std::vector<std::string>{"flow"}, list_dir(dir.path()));
    }
}

TEST_F(extraction_at_end, the_43_byte_response_in_numbers) {
    std::string entries = extract(response_43);
    EXPECT_EQ(header_36, object("-HTTP"));
    EXPECT_NE(std::string::npos, entries.find("<byte_run file_offset='0' len='36'>"));
    EXPECT_NE(std::string::npos, entries.find("<byte_run file_offset='38' len='5'><filename>" + path +
                                              "-HTTPBODY</filename><hashdigest type='MD5'>"
                                              "5d41402abc4b2a76b9719d911017c592</hashdigest></byte_run>\n"));
}

TEST_F(extraction_at_end, object_names_are_escaped_in_entries) {
    path = dir.file("a&b<c");
    output.flow_pathname = path;
    std::string entries = extract(response_43);
    EXPECT_NE(std::string::npos, entries.find("<filename>" + dir.path() + "/a&amp;b&lt;c-HTTP</filename>"));
    EXPECT_EQ("hello", object("-HTTPBODY"));
}

TEST_F(extraction_at_end, unreadable_flow_file_is_reported_and_yields_nothing) {
    output.flow_pathname = dir.file("missing");
    testing::internal::CaptureStderr();
    flow_objects objects = extract_objects();
    EXPECT_EQ("brisand: " + output.flow_pathname + ": cannot be opened to carve HTTP: No such file or directory\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ("", render_object_entries(objects));
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// A decrypted stream is carved as a flow file is: one message at a time
// into the sink, past the zeros that lost records leave, and paired with
// the requests of the other direction's stream up to the gap.
TEST_F(extraction_at_end, a_decrypted_stream_is_carved_into_the_sink_past_its_gaps) {
    options.split_first_response = false;
    options.carve_messages = true;
    const std::string plaintext = dir.file("flow-TLS"), requests = dir.file("other-TLS");
    // The requests' own gap ends their pairing too: what follows it would
    // be paired with the answers to the requests it swallowed.
    const std::string get = "GET /1 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(write_file(requests, get + get + std::string(100, '\0') + get));
    const std::string three = response_43 + std::string(response_43) + response_43;
    ASSERT_TRUE(write_file(plaintext, three + std::string(200, '\0') + response_43));
    http_extraction stage(options, demux.ring, demux.flow_map);
    std::vector<std::string> handed;
    http_object_sink sink;
    sink.message = [&](const carved_message &m) {
        handed.push_back(std::to_string(m.index) + (m.paired ? m.request.target : "") +
                         (m.head_after_gap ? " after a gap" : ""));
    };
    flow_objects objects = stage.extract_decrypted(plaintext, requests, &sink);
    EXPECT_EQ((std::vector<std::string>{"1/1", "2/1", "3", "4 after a gap"}), handed);
    EXPECT_TRUE(objects.carving.messages.empty());
    EXPECT_EQ(4u, objects.carving.message_count);
    EXPECT_EQ(1u, objects.carving.gaps_skipped);
    EXPECT_EQ("hello", read_file(plaintext + "-HTTP-4-BODY"));
}

}  // namespace

namespace {

digest_texts digests_of(const std::string &bytes, uint8_t kinds) {
    file_digests digest(kinds);
    digest.update(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return digest.finish();
}

// The first response's body, when it is the whole -HTTPBODY range, takes
// that object's digests instead of a second pass: whatever the flow holds,
// every object's digests are those of the bytes in its file.
TEST_F(extraction_at_end, every_object_has_the_digests_of_its_own_bytes) {
    options.carve_messages = true;
    demux.ring.object_digests = digest_md5 | digest_sha256;
    const struct {
        const char *what;
        std::string contents;
    } cases[] = {
        {"one response: its body is the split's", response_43},
        {"two responses: the split holds both", std::string(response_43) + response_43},
        {"chunked: the body is the chunks' data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                  "5\r\nhello\r\n0\r\n\r\n"},
        {"cut short: the body is what came", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(path, c.contents));
        flow_objects objects = extract_objects();
        std::vector<object_entry> entries = objects.split;
        for (const carved_message &message : objects.carving.messages)
            for (const carved_object &object : message.objects) entries.push_back(object.file);
        ASSERT_GE(entries.size(), 4u);
        for (const object_entry &entry : entries) {
            SCOPED_TRACE(entry.name);
            const digest_texts expected = digests_of(read_file(entry.name), digest_md5 | digest_sha256);
            EXPECT_EQ(expected.md5, entry.md5);
            EXPECT_EQ(expected.sha256, entry.sha256);
            EXPECT_TRUE(entry.sha1.empty());
        }
    }
}

// A file cut short after it was told it repeats a whole object has no
// digest at all rather than the whole object's.
TEST_F(extraction_at_end, an_object_cut_short_does_not_take_the_digests_it_was_given) {
    object_entry same;
    same.md5 = digests_of("hello", digest_md5).md5;
    same.count = 5;
    const struct {
        const char *written;
        bool takes;
    } cases[] = {{"hello", true}, {"hel", false}};
    for (const auto &c : cases) {
        object_file file(demux.ring, dir.file("copy"));
        ASSERT_TRUE(file.open());
        file.take_digests_of(same);
        ASSERT_TRUE(file.write(reinterpret_cast<const uint8_t *>(c.written), strlen(c.written)));
        EXPECT_EQ(c.takes ? same.md5 : std::string(), file.finish(0).md5) << c.written;
    }
}

}  // namespace
