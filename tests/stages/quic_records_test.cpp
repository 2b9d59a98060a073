// A QUIC connection's record as the XML and JSON reports write it: the
// connection's facts under "quic", one "quic_stream" per stream and
// direction (one array in the JSON), the transport UDP.
#include "stages/quic_records.h"

#include <gtest/gtest.h>

#include <string>

#include "report/json_lines.h"
#include "report/xml.h"
#include "test_util.h"

namespace {

quic_connection_facts sample_connection() {
    quic_connection_facts f;
    f.named.family = family_ipv4;
    f.named.sport = 50000;
    f.named.dport = 443;
    f.named.packet_count = 9;
    f.name = "c-QUIC";
    f.version = 0x6b3343cf;
    f.original_dcid = "8394c8f03e515708";
    f.server_cid = "f067a550";
    f.sni = "example.org";
    f.alpn_offered = {"h3", "h3-29"};
    f.ja4 = "q13d0312h3_55b375c5d22e_178839b6cec1";
    f.status = quic_decryption_status::partial;
    f.reason = quic_decryption_reason::packets_failed;
    f.failed_packets = 2;
    f.failures[size_t(quic_packet_failure::authentication_failed)] = 2;
    quic_stream_record request;
    request.id = 0;
    request.client_sent = true;
    request.path = "c-QUIC-0";
    request.size = request.bytes = request.final_size = 30;
    request.fin = true;
    quic_stream_record response;
    response.id = 0;
    response.path = "s-QUIC-0";
    response.size = 5000;
    response.bytes = 3800;
    response.holes = {{1000, 2200}};
    response.reset = true;
    response.reset_error = 0x10c;
    response.final_size = 5000;
    f.streams = {request, response};
    f.community_id = "1:LzqSdX2oYlwNTYs86/H3H6D6WOc=";
    return f;
}

TEST(quic_records, xml_and_json_of_a_connection) {
    scratch_dir dir;
    {
        xml report(dir.file("report.xml"), false);
        json_lines lines(dir.file("report.json"));
        report.push("evxml");
        quic_record_reports reports;
        reports.report = &report;
        reports.json = &lines;
        write_quic_record(sample_connection(), reports);
        report.pop();
        ASSERT_TRUE(report.close());
        ASSERT_TRUE(lines.close());
    }
    const std::string text = read_file(dir.file("report.xml"));
    for (const char *expected :
         {"<filename>c-QUIC</filename>", "<quic version='0x6b3343cf' original_dcid='8394c8f03e515708'",
          "sni='example.org' alpn_offered='h3,h3-29'", "decryption='partial' decryption_reason='packets_failed'",
          "failed_packets='2' failed_authentication='2'", "streams='2'/>",
          "<quic_stream id='0' direction='client' filename='c-QUIC-0' size='30' bytes='30' fin='yes' "
          "final_size='30' holes='0' hole_bytes='0'/>",
          "<quic_stream id='0' direction='server' filename='s-QUIC-0' size='5000' bytes='3800' fin='no' reset='yes' "
          "reset_error='268' final_size='5000' holes='1' hole_bytes='1200' hole_ranges='1000-2200'/>",
          "<coverage captured_bytes='3830' holes='1' hole_bytes='1200'",
          "<community_id>1:LzqSdX2oYlwNTYs86/H3H6D6WOc=</community_id>"})
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << "\n" << text;
    const std::string json = read_file(dir.file("report.json"));
    for (const char *expected :
         {"\"transport\":\"udp\"", "\"kind\":\"quic\"", "\"quic\":{\"version\":\"0x6b3343cf\"",
          "\"alpn_offered\":[\"h3\",\"h3-29\"]", "\"quic_stream\":[{\"id\":0,\"direction\":\"client\"",
          "},{\"id\":0,\"direction\":\"server\"", "\"hole_ranges\":[\"1000-2200\"]}]"})
        EXPECT_NE(std::string::npos, json.find(expected)) << expected << "\n" << json;
}

}  // namespace
