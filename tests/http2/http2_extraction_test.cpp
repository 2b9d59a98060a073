// The HTTP/2 stage at a flow's end, wired as a run wires it: each
// direction's record gets what that direction sent, whichever direction
// ends first, with or without writer threads; flows that cannot be HTTP/2
// never wait for another's end.
#include "http2/http2_extraction.h"

#include <gtest/gtest.h>

#include "app/flow_end_steps.h"
#include "h2_test_frames.h"
#include "report/xml.h"
#include "tcp_feed.h"

namespace {

const uint8_t end_headers = h2_flag_end_headers;
const uint8_t end_stream = h2_flag_end_stream;

struct h2_connection_bytes {
    std::string client, server;
};

h2_connection_bytes one_exchange() {
    hpack_encoder client_encoder, server_encoder;
    h2_connection_bytes c;
    c.client = client_preface() + settings_frame() +
               h2_frame(h2_frame_type::headers, end_headers | end_stream, 1, client_encoder.block(get_request("/a.txt")));
    c.server = settings_frame() +
               h2_frame(h2_frame_type::headers, end_headers, 1, server_encoder.block({{":status", "200"}})) +
               h2_frame(h2_frame_type::data, end_stream, 1, "the body");
    return c;
}

class http2_stage : public ::testing::Test, public demux_fixture {
protected:
    void wire() {
        report.reset(new xml(dir.file("report.xml"), false));
        report->push("fileobjects");
        http_settings options;
        options.carve_messages = true;
        steps.reset();  // an earlier wiring unwires the demultiplexer as it goes
        steps.reset(new flow_end_steps(demux, report.get(), options));
    }
    std::string finish() {
        demux.flow_map_clear();
        report->pop();
        EXPECT_TRUE(report->close());
        return read_file(dir.file("report.xml"));
    }
    // Sends the exchange; the side named ends first with its FIN.
    void exchange(tcp_conversation &c, bool client_ends_first) {
        h2_connection_bytes bytes = one_exchange();
        c.client_sends(1, TH_ACK, bytes.client);
        c.server_sends(1, TH_ACK, bytes.server);
        uint32_t client_end = 1 + uint32_t(bytes.client.size()), server_end = 1 + uint32_t(bytes.server.size());
        if (client_ends_first) c.client_sends(client_end, TH_ACK | TH_FIN);
        c.server_sends(server_end, TH_ACK | TH_FIN);
        if (!client_ends_first) c.client_sends(client_end, TH_ACK | TH_FIN);
    }
    void expect_both_carved(const tcp_conversation &c, const std::string &report) {
        EXPECT_EQ(read_file(c.server_file() + "-H2-1-BODY"), "the body");
        EXPECT_NE(read_file(c.client_file() + "-H2-1").find(":path: /a.txt\r\n"), std::string::npos);
        EXPECT_NE(report.find("<http2_stream id='1' kind='request' method='GET' scheme='http' "
                              "authority='example.test' path='/a.txt' status='200'"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("<http2_stream id='1' kind='response'"), std::string::npos);
        EXPECT_NE(report.find("start='prior_knowledge' direction='server'"), std::string::npos);
        EXPECT_NE(report.find("start='prior_knowledge' direction='client'"), std::string::npos);
        EXPECT_EQ(steps->h2_extraction()->ended_flow_files_kept(), 0u);
    }

    std::unique_ptr<xml> report;
    std::unique_ptr<flow_end_steps> steps;
};

TEST_F(http2_stage, either_direction_may_end_first) {
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client first" : "server first");
        scratch_dir out;
        demux.output_directory = out.path();
        wire();
        tcp_conversation c(demux, client_first ? 45000 : 45001);
        exchange(c, client_first);
        expect_both_carved(c, finish());
    }
}

TEST_F(http2_stage, writer_threads_carve_the_same) {
    demux.ring.start_writers(3, true);
    wire();
    tcp_conversation c(demux, 45010);
    exchange(c, true);
    expect_both_carved(c, finish());
}

TEST_F(http2_stage, a_flow_that_cannot_be_http2_does_not_wait_for_others) {
    wire();
    tcp_conversation c(demux, 45020);
    c.client_sends(1, TH_ACK, std::string("\x16\x03\x01\x00\x05hello", 10));
    c.server_sends(1, TH_ACK, std::string("\x17\x03\x03\x00\x02ok", 7));
    for (tcpip *flow : {c.client_flow(), c.server_flow()})
        EXPECT_FALSE(steps->h2_extraction()->end_touches_other_flows(ended_flow{flow->myflow, flow->out(), false}));
    std::string report = finish();
    EXPECT_EQ(report.find("http2_"), std::string::npos);
}

}  // namespace
