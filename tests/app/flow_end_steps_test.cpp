// The steps of a flow's end as the run wires them: nothing but freeing
// without a report or HTTP stage, one record per end in the order of the
// ends, the carved entries in the record, and the pairing of directions
// when writer threads queue some ends.
#include "app/flow_end_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_extraction.h"
#include "report/xml.h"
#include "tcp_feed.h"

namespace {

// The stages a test wires: the steps, and whatever of HTTP and the report
// they are given.
struct wired_ends : demux_fixture {
    std::unique_ptr<xml> report;
    std::unique_ptr<flow_end_steps> steps;
    http_extraction *extraction = nullptr;

    void wire(bool with_report, const http_settings &options) {
        if (with_report) {
            report.reset(new xml(report_path(), false));
            report->push("fileobjects");
        }
        steps.reset(new flow_end_steps(demux, report.get(), options));
        extraction = steps->extraction();
    }
    std::string report_path() const { return dir.file("report.xml"); }
    // Ends what is left and closes the report; its text.
    std::string finish() {
        demux.flow_map_clear();
        if (!report) return "";
        report->pop();
        EXPECT_TRUE(report->close());
        return read_file(report_path());
    }
    ~wired_ends() { demux.flow_map_clear(); }
};

class flow_end_steps_test : public ::testing::Test, public wired_ends {};

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The text of the record whose filename is path; empty when there is none.
std::string record_of_file(const std::string &report, const std::string &path) {
    size_t name = report.find("<filename>" + path + "</filename>");
    if (name == std::string::npos) return "";
    size_t start = report.rfind("<fileobject>", name);
    size_t end = report.find("</fileobject>", name);
    return report.substr(start, end - start);
}

TEST_F(flow_end_steps_test, without_report_or_http_an_end_only_frees_the_flow) {
    wire(false, http_settings());
    tcp_conversation c(demux, 44000);
    c.client_sends(1, TH_ACK, "GET / HTTP/1.1\r\n\r\n");
    c.server_sends(1, TH_ACK, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_FALSE(
        steps->handler().touches_other_flows(ended_flow{c.client_flow()->myflow, c.client_flow()->out(), false}));
    c.client_sends(19, TH_ACK | TH_FIN);
    EXPECT_EQ(c.client_flow(), nullptr);
    EXPECT_NE(c.server_flow(), nullptr);
    finish();
    EXPECT_TRUE(demux.flow_map.empty());
    EXPECT_EQ(demux.ends.waiting(), 0u);
    // Only the two flow files: no record, no object carved.
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    EXPECT_EQ(read_file(c.client_file()), "GET / HTTP/1.1\r\n\r\n");
}

// Ends of every kind: a FIN, a new connection on a key, and the run's end
// (in the order the remaining flows were made).
TEST_F(flow_end_steps_test, one_record_per_end_in_the_order_of_the_ends) {
    wire(true, http_settings());
    tcp_conversation a(demux, 44010), b(demux, 44011), c(demux, 44012);
    a.client_sends(1, TH_ACK, "a1");
    b.client_sends(1, TH_ACK, "b1");
    c.client_sends(1, TH_ACK, "c1");
    a.server_sends(1, TH_ACK, "A1");
    c.client_sends(3, TH_ACK | TH_FIN, "c2");  // c's client ends first
    b.client_sends(1u << 30, TH_ACK, "b2");    // b's client: a new connection
    std::vector<std::string> expected = {c.client_file(), b.client_file(), a.client_file(), a.server_file(),
                                         b.client_file(1)};
    std::string report = finish();
    EXPECT_EQ(count_of(report, "<fileobject>"), expected.size()) << report;
    size_t at = 0;
    for (const std::string &path : expected) {
        size_t name = report.find("<filename>" + path + "</filename>", at);
        ASSERT_NE(name, std::string::npos) << path << " after " << at << " in\n" << report;
        at = name;
    }
    EXPECT_NE(record_of_file(report, c.client_file()).find("<filesize>4</filesize>"), std::string::npos);
    EXPECT_EQ(read_file(b.client_file(1)), "b2");
}

TEST_F(flow_end_steps_test, the_record_holds_what_the_http_stage_carved) {
    http_settings carving;
    carving.carve_messages = true;
    wire(true, carving);
    tcp_conversation c(demux, 44020);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n";
    c.client_sends(1, TH_ACK, request);
    c.server_sends(1, TH_ACK, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    std::string report = finish();
    std::string response = record_of_file(report, c.server_file());
    EXPECT_NE(response.find("<http_messages count='1'"), std::string::npos) << report;
    EXPECT_NE(response.find("request_method='GET' request_target='/index.html'"), std::string::npos) << report;
    EXPECT_EQ(read_file(c.server_file() + "-HTTP-1-BODY"), "hello");
    std::string requests = record_of_file(report, c.client_file());
    EXPECT_NE(requests.find("<http_messages count='1'"), std::string::npos) << report;
    EXPECT_EQ(count_of(report, "<fileobject>"), 2u);
}

// What the demultiplexer told the steps, recorded on the way through.
struct end_log {
    std::vector<std::string> queued;     // files of the flows queued, in order
    std::vector<std::string> on_writer;  // of the flows whose ends went to a writer thread
    std::vector<std::string> ended;      // and of the flows ended on the reading thread
    std::vector<bool> ended_was_queued;
};

flow_end_handler recording(const flow_end_handler &inner, end_log &log) {
    flow_end_handler h = inner;
    h.queued = [inner, &log](const ended_flow &flow) {
        log.queued.push_back(flow.output.flow_pathname);
        inner.queued(flow);
    };
    h.ended = [inner, &log](const ended_flow &flow) {
        log.ended.push_back(flow.output.flow_pathname);
        log.ended_was_queued.push_back(flow.was_queued);
        inner.ended(flow);
    };
    if (inner.prepare_on_writer)
        h.prepare_on_writer = [inner, &log](const ended_flow &flow) {
            flow_end_handler::writer_work work = inner.prepare_on_writer(flow);
            if (work) log.on_writer.push_back(flow.output.flow_pathname);
            return work;
        };
    return h;
}

// With writer threads, every end is made on a writer, in the order of the
// ends: a request direction's file is kept at its end so that its
// responses, ending later, still pair with it, once its own end has found
// requests in it. The end of a direction that starts as neither request nor
// response forgets the requests kept for its other direction: a later
// connection on the same key pairs with its own requests, never with those
// of the connection before.
TEST_F(flow_end_steps_test, queued_ends_under_writer_threads_keep_the_pairing_right) {
    http_settings carving;
    carving.carve_messages = true;
    demux.ring.start_writers(3, true, true);
    ASSERT_EQ(demux.ring.writers.threads(), 3u);
    ASSERT_TRUE(demux.ring.writers_carve());
    wire(true, carving);
    end_log log;
    demux.ends.handler = recording(steps->handler(), log);

    tcp_conversation c(demux, 44030);
    // The first connection: requests, and an answer that is not HTTP.
    c.client_sends(1, TH_ACK, "GET /old HTTP/1.1\r\n\r\n");
    c.server_sends(1, TH_ACK, std::string("\x00\x01\x02 binary", 10));
    const std::string binary_answer = c.server_file();
    c.client_sends(22, TH_ACK | TH_FIN);  // kept for the answer's end
    EXPECT_EQ(extraction->ended_flow_files_kept(), 1u);
    c.server_sends(11, TH_ACK | TH_FIN);  // queued
    EXPECT_EQ(extraction->ended_flow_files_kept(), 0u);

    // The second connection on the same key: the response direction ends
    // first, its requests still open.
    c.client_sends(1000, TH_ACK, "HEAD /new HTTP/1.1\r\n\r\n");
    c.server_sends(1000, TH_ACK, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    const std::string responses = c.server_file(1);
    c.server_sends(1000 + 38, TH_ACK | TH_FIN);
    // The third: far past the second's requests, which it ends; its
    // request direction ends first.
    const uint32_t third = 1u << 30;
    c.client_sends(third, TH_ACK, "GET /third HTTP/1.1\r\n\r\n");
    c.server_sends(third, TH_ACK, "HTTP/1.1 204 No Content\r\n\r\n");
    const std::string third_responses = c.server_file(2);
    c.client_sends(third + 24, TH_ACK | TH_FIN);
    c.server_sends(third + 27, TH_ACK | TH_FIN);
    std::string report = finish();

    EXPECT_EQ(log.on_writer.size(), 6u);
    EXPECT_TRUE(log.ended.empty()) << testing::PrintToString(log.ended) << testing::PrintToString(log.on_writer);
    EXPECT_EQ(log.on_writer[1], binary_answer);
    EXPECT_EQ(count_of(report, "<fileobject>"), 6u);
    EXPECT_EQ(count_of(report, "<filename>" + binary_answer + "</filename>"), 1u);
    std::string second = record_of_file(report, responses);
    EXPECT_NE(second.find("request_method='HEAD' request_target='/new'"), std::string::npos) << report;
    EXPECT_EQ(second.find("/old"), std::string::npos) << report;
    EXPECT_NE(record_of_file(report, third_responses).find("request_method='GET' request_target='/third'"),
              std::string::npos)
        << report;
    EXPECT_EQ(extraction->ended_flow_files_kept(), 0u);
}

}  // namespace
