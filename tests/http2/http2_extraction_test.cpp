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
#include "test_util.h"

namespace {

const uint8_t end_headers = h2_flag_end_headers;
const uint8_t end_stream = h2_flag_end_stream;

struct h2_connection_bytes {
    std::string client, server;
};

h2_connection_bytes one_exchange() {
    hpack_encoder client_encoder, server_encoder;
    h2_connection_bytes c;
    c.client =
        client_preface() + settings_frame() +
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

// The decrypted streams of a connection, as the TLS stage leaves them
// beside their flow files: tshark's decryption of h2tls.pcap's first
// connection (ALPN h2).
struct decrypted_pair {
    std::string client, server;
    explicit decrypted_pair(const scratch_dir &dir) : client(dir.file("client-TLS")), server(dir.file("server-TLS")) {
        EXPECT_TRUE(write_file(client, read_file(test_data("h2/h2tls-stream0.client"))));
        EXPECT_TRUE(write_file(server, read_file(test_data("h2/h2tls-stream0.server"))));
    }
};

TEST_F(http2_stage, a_decrypted_connection_is_h2_by_alpn_or_by_its_preface) {
    wire();
    decrypted_pair pair(dir);
    const std::string http1 = dir.file("http1-TLS");
    ASSERT_TRUE(write_file(http1, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string cut = dir.file("cut-TLS");
    ASSERT_TRUE(write_file(cut, read_file(pair.client).substr(0, h2_client_preface_bytes - 1)));
    struct {
        std::string client;
        bool alpn_h2, expected;
    } cases[] = {
        {pair.client, false, true}, {pair.client, true, true},
        {http1, false, false},      {http1, true, true},
        {cut, false, false},        {"", false, false},
        {"", true, true},           {dir.file("missing-TLS"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client + (c.alpn_h2 ? " alpn h2" : ""));
        EXPECT_EQ(steps->h2_extraction()->decrypted_is_h2(c.client, c.alpn_h2), c.expected);
    }
}

TEST_F(http2_stage, each_decrypted_direction_is_carved_with_its_peer_read) {
    wire();
    decrypted_pair pair(dir);
    http2_extraction &h2 = *steps->h2_extraction();
    h2_carving client = h2.extract_decrypted(pair.client, pair.server, true, true);
    h2_carving server = h2.extract_decrypted(pair.server, pair.client, false, true);
    ASSERT_TRUE(client.found && server.found);
    EXPECT_EQ(client.how, h2_start::alpn);
    EXPECT_FALSE(client.server);
    EXPECT_TRUE(server.server);
    ASSERT_EQ(client.streams.size(), 3u);
    ASSERT_EQ(server.streams.size(), 3u);
    EXPECT_EQ(client.streams[1].path, "/big.txt");
    EXPECT_EQ(client.streams[1].status, 200);  // from the peer's frames
    EXPECT_EQ(server.streams[1].decoded_bytes, 40000u);
    EXPECT_NE(read_file(pair.client + "-H2-3").find(":path: /big.txt\r\n"), std::string::npos);
    EXPECT_EQ(read_file(pair.server + "-H2-1-BODY").size(), 40u);
    // Without the peer, a side is still carved, as far as its own frames go.
    h2_carving alone = h2.extract_decrypted(pair.client, "", true, true);
    ASSERT_EQ(alone.streams.size(), 3u);
    EXPECT_EQ(alone.streams[1].status, 0);
    // A missing file carves nothing.
    EXPECT_FALSE(h2.extract_decrypted(dir.file("missing-TLS"), pair.server, true, true).found);
}

}  // namespace
