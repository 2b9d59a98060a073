// The flow's record as a JSON line: its exact text for known records, the
// failures a record can hold, and HTTP facts from a hostile header, which
// read back as the XML report gives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "report/flow_record_json.h"
#include "report/flow_record_xml.h"
#include "report/json_lines.h"
#include "test_util.h"

namespace {

ipaddr address(int af, const char *text) {
    uint8_t bytes[16] = {};
    EXPECT_EQ(1, inet_pton(af, text, bytes));
    return af == AF_INET ? ipaddr::from_ipv4_bytes(bytes) : ipaddr(bytes);
}

const time_t t_2012_03_04_05_06_07 = 1330837567;

flow_record record_of_key(const flow_addr &key) {
    flow_record record;
    record.facts = flow(key, flow::NO_VLAN, capture_time{t_2012_03_04_05_06_07, 0},
                        capture_time{t_2012_03_04_05_06_07 + 1, 5000}, 0, 0);
    record.community_id = "1:jFryvin7b0RtSlPCZ3QhbbsOrZc=";
    return record;
}

const char connection_fields[] =
    "\"@timestamp\":\"2012-03-04T05:06:07.000000Z\",\"ecs\":{\"version\":\"8.11.0\"},"
    "\"event\":{\"kind\":\"event\",\"category\":[\"network\"],\"type\":[\"connection\"],"
    "\"start\":\"2012-03-04T05:06:07.000000Z\",\"end\":\"2012-03-04T05:06:08.000005Z\"},"
    "\"source\":{\"ip\":\"10.0.0.2\",\"port\":80},\"destination\":{\"ip\":\"10.0.0.1\",\"port\":50000},"
    "\"network\":{\"transport\":\"tcp\",\"type\":\"ipv4\",\"community_id\":\"1:jFryvin7b0RtSlPCZ3QhbbsOrZc=\"}";

const flow_addr ipv4_key(address(AF_INET, "10.0.0.2"), address(AF_INET, "10.0.0.1"), 80, 50000, family_ipv4);

TEST(json_record_line, flow_written_in_order) {
    flow_record record = record_of_key(ipv4_key);
    record.facts.packet_count = 7;
    record.filename = "out/a\"b\\c";
    record.has_size = true;
    record.filesize = 5;
    record.md5 = "5d41402abc4b2a76b9719d911017c592";
    record.coverage.captured_bytes = 3;
    record.coverage.holes = 1;
    record.coverage.hole_bytes = 2;
    record.coverage.hole_ranges.push_back(byte_span{1, 2});
    EXPECT_EQ(std::string("{") + connection_fields +
                  ",\"file\":{\"path\":\"out/a\\\"b\\\\x5cc\",\"size\":5,"
                  "\"hash\":{\"md5\":\"5d41402abc4b2a76b9719d911017c592\"}},"
                  "\"brisand\":{\"kind\":\"flow\",\"packets\":7,\"out_of_order_count\":0,"
                  "\"coverage\":{\"captured_bytes\":3,\"holes\":1,\"hole_bytes\":2,\"truncated_segments\":0,"
                  "\"truncated_bytes\":0,\"hole_ranges\":[{\"offset\":1,\"len\":2}]}}}",
              json_record_line(record));
}

TEST(json_record_line, bounded_coverage_says_so) {
    flow_record record = record_of_key(ipv4_key);
    record.coverage.bounded = true;
    std::string line = json_record_line(record);
    EXPECT_NE(std::string::npos, line.find("\"hole_ranges\":[],\"bounded\":true}")) << line;
}

// Two conflicts, the second of an earlier copy whose segment is forgotten,
// and the losing copies' file; a flow without an overlap has no member.
overlap_facts two_conflicts() {
    overlap_facts overlaps;
    overlaps.conflicts = 2;
    overlaps.conflict_bytes = 7;
    overlaps.identical = 1;
    overlaps.identical_bytes = 3;
    overlaps.kept = overlap_policy::first;
    overlap_conflict known;
    known.offset = 5;
    known.length = 4;
    known.earlier_known = true;
    known.earlier.origin = segment_origin{12, 64, true, 103};
    known.earlier.time = capture_time{t_2012_03_04_05_06_07, 12000};
    known.later.origin = segment_origin{16, 50, true, 999};
    known.later.time = capture_time{t_2012_03_04_05_06_07, 16000};
    known.earlier_md5 = std::string(32, 'a');
    known.later_md5 = std::string(32, 'b');
    overlap_conflict forgotten = known;
    forgotten.offset = 40;
    forgotten.length = 3;
    forgotten.earlier_known = false;
    forgotten.later.origin = segment_origin{20, 7, false, 0};  // IPv6: no identification
    overlaps.listed = {known, forgotten};
    overlaps.losing_path = "out/f-OVERLAP";
    overlaps.losing_digests.md5 = std::string(32, 'c');
    return overlaps;
}

TEST(json_record_line, overlap_conflicts_with_both_copies) {
    flow_record record = record_of_key(ipv4_key);
    EXPECT_EQ(std::string::npos, json_record_line(record).find("overlap_conflicts"));
    record.overlaps = two_conflicts();
    const std::string line = json_record_line(record);
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    EXPECT_NE(std::string::npos,
              line.find("\"overlap_conflicts\":{\"count\":2,\"bytes\":7,\"identical\":1,\"identical_bytes\":3,"
                        "\"kept\":\"first\",\"list\":[{\"offset\":5,\"len\":4,"
                        "\"earlier\":{\"frame\":12,\"time\":\"2012-03-04T05:06:07.000012Z\",\"ttl\":64,\"ip_id\":103,"
                        "\"md5\":\"" +
                        a +
                        "\"},"
                        "\"later\":{\"frame\":16,\"time\":\"2012-03-04T05:06:07.000016Z\",\"ttl\":50,\"ip_id\":999,"
                        "\"md5\":\"" +
                        b +
                        "\"}},"
                        "{\"offset\":40,\"len\":3,\"earlier\":{\"md5\":\"" +
                        a +
                        "\",\"segment_known\":false},"
                        "\"later\":{\"frame\":20,\"time\":\"2012-03-04T05:06:07.000016Z\",\"ttl\":7,"
                        "\"md5\":\"" +
                        b +
                        "\"}}],"
                        "\"file\":{\"path\":\"out/f-OVERLAP\",\"hash\":{\"md5\":\"" +
                        c + "\"}}}"))
        << line;
}

TEST(json_record_line, nanoseconds_and_ipv6) {
    flow_addr key(address(AF_INET6, "2001:db8::1"), address(AF_INET6, "fe80::1:2"), 443, 50000, family_ipv6);
    flow_record record = record_of_key(key);
    record.facts.tstart.nanoseconds = 7;
    record.facts.tlast.nanoseconds = 5999;
    std::string line = json_record_line(record);
    EXPECT_NE(std::string::npos, line.find("\"start\":\"2012-03-04T05:06:07.000000007Z\","
                                           "\"end\":\"2012-03-04T05:06:08.000005999Z\""));
    EXPECT_NE(std::string::npos, line.find("\"source\":{\"ip\":\"2001:db8::1\",\"port\":443},"
                                           "\"destination\":{\"ip\":\"fe80::1:2\",\"port\":50000}"));
    EXPECT_NE(std::string::npos, line.find("\"type\":\"ipv6\""));
    // With -FX and nothing stored there is no path, and the size is 0.
    EXPECT_EQ(std::string::npos, line.find("\"file\""));
}

TEST(json_record_line, failures_of_the_flow_file) {
    const std::string no_coverage =
        "\"coverage\":{\"captured_bytes\":0,\"holes\":0,\"hole_bytes\":0,\"truncated_segments\":0,"
        "\"truncated_bytes\":0,\"hole_ranges\":[]}";
    flow_record refused = record_of_key(ipv4_key);
    refused.filename = "out/x";
    refused.open_failed = true;
    refused.open_failure.refused = true;
    flow_record full = record_of_key(ipv4_key);
    full.filename = "out/y";
    full.has_size = true;
    full.filesize = 3;
    full.failed_writes = 4;
    full.write_failure.error_number = 28;
    const struct {
        const flow_record &record;
        std::string fields;
    } cases[] = {
        {refused,
         "\"file\":{\"path\":\"out/x\"},\"brisand\":{\"kind\":\"flow\",\"packets\":0,"
         "\"out_of_order_count\":0,\"open_error\":{\"errno\":0,\"reason\":\"not a regular file of its own\"}," +
             no_coverage + "}}"},
        {full, "\"file\":{\"path\":\"out/y\",\"size\":3},\"brisand\":{\"kind\":\"flow\",\"packets\":0,"
               "\"out_of_order_count\":0,\"write_error\":{\"errno\":28,\"reason\":\"No space left on device\","
               "\"failed_writes\":4}," +
                   no_coverage + "}}"},
    };
    for (const auto &c : cases) {
        std::string line = json_record_line(c.record);
        EXPECT_EQ(std::string(c.fields), line.substr(line.find("\"file\""))) << line;
    }
}

object_entry object_file_entry(const std::string &name, uint64_t offset, uint64_t len) {
    object_entry entry;
    entry.name = name;
    entry.opened = true;
    entry.file_offset = offset;
    entry.len = len;
    entry.md5 = "d41d8cd98f00b204e9800998ecf8427e";
    return entry;
}

// A response whose header says hostile things, paired with its request, a
// body cut short and a decoded body; the object files as -AO writes them.
flow_objects hostile_response() {
    carved_message m;
    m.index = 1;
    m.head.is_request = false;
    m.head.status = 200;
    m.head.content_type = std::string("text/html\"</script><b>\0\xff", 24);
    m.head.has_content_length = true;
    m.head.content_length = 100;
    m.head.content_codings = {"gzip", "br"};
    m.paired = true;
    m.request = request_facts{"GET", "/a\\b\r\n", ""};
    m.framing = body_framing::content_length;
    m.body_bytes = 40;
    m.body_missing = 60;
    m.body_damage = "truncated";
    m.codings = {"br", "gzip"};
    m.decoding = body_decoding::truncated;
    m.objects = {{"header", object_file_entry("out/f-HTTP-1", 0, 90)},
                 {"body", object_file_entry("out/f-HTTP-1-BODY", 90, 40)},
                 {"decoded", object_file_entry("out/f-HTTP-1-BODY-DECODED", 0, 12)}};
    m.objects[2].file.opened = false;
    m.objects[2].file.open_error = 13;
    flow_objects objects;
    objects.carving.messages.push_back(m);
    objects.carving.stop = walk_stop::body_truncated;
    objects.carving.stop_offset = 130;
    return objects;
}

TEST(json_record_line, http_messages_with_hostile_bytes) {
    flow_record record = record_of_key(ipv4_key);
    record.http = hostile_response();
    std::string line = json_record_line(record);
    const char *expected_parts[] = {
        // the first message in the fields of the Elastic Common Schema
        "\"http\":{\"version\":\"1.1\",\"request\":{\"method\":\"GET\"},\"response\":{\"status_code\":200}},"
        "\"url\":{\"original\":\"/a\\\\x5cb\\\\x0d\\n\"}",
        // every fact, in the XML's order, the hostile bytes as \xNN text
        "\"messages\":[{\"index\":1,\"kind\":\"response\",\"version\":\"1.1\",\"status\":200,"
        "\"content_type\":\"text/html\\\"</script><b>\\\\x00\\\\xff\",\"content_length\":100,"
        "\"content_coding\":[\"gzip\",\"br\"],\"request_method\":\"GET\",\"request_target\":\"/a\\\\x5cb\\\\x0d\\n\","
        "\"framing\":\"content_length\",\"body_bytes\":40,\"complete\":false,\"damage\":\"truncated\","
        "\"missing_bytes\":60,\"codings\":[\"br\",\"gzip\"],\"decoding\":\"truncated\",\"objects\":["
        "{\"role\":\"header\",\"file_offset\":0,\"len\":90,\"file\":{\"path\":\"out/f-HTTP-1\","
        "\"hash\":{\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}}},",
        "{\"role\":\"decoded\",\"file\":{\"path\":\"out/f-HTTP-1-BODY-DECODED\"},\"open_error\":{\"errno\":13,"
        "\"reason\":\"Permission denied\"}}]}],"
        "\"count\":1,\"stop\":\"body_truncated\",\"stop_offset\":130}",
    };
    for (const char *part : expected_parts) EXPECT_NE(std::string::npos, line.find(part)) << part << "\n" << line;
    // The XML gives the same text for the same bytes.
    std::string markup;
    for (const xml_element &element : object_elements(record.http)) element.append_markup(markup);
    EXPECT_NE(std::string::npos, markup.find("content_type='text/html&quot;&lt;/script&gt;&lt;b&gt;\\x00\\xff'"))
        << markup;
    EXPECT_NE(std::string::npos, markup.find("request_target='/a\\x5cb\\x0d\n'")) << markup;
}

// A body over a hole: the message says it is damaged, and the body's entry
// gives the coverage of its bytes as a flow's coverage is given.
TEST(json_record_line, a_damaged_body_gives_its_outcome_and_coverage) {
    flow_record record = record_of_key(ipv4_key);
    record.http = hostile_response();
    carved_message &m = record.http.carving.messages[0];
    coverage_facts &body = m.objects[1].coverage;
    body.captured_bytes = 30;
    body.holes = 1;
    body.hole_bytes = 10;
    body.hole_ranges.push_back(byte_span{5, 10});
    std::string line = json_record_line(record);
    EXPECT_NE(std::string::npos, line.find("\"decoding\":\"truncated\",\"outcome\":\"damaged\",\"objects\":[")) << line;
    EXPECT_NE(std::string::npos,
              line.find("\"hash\":{\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}},\"coverage\":{\"captured_bytes\":30,"
                        "\"holes\":1,\"hole_bytes\":10,\"truncated_segments\":0,\"truncated_bytes\":0,"
                        "\"hole_ranges\":[{\"offset\":5,\"len\":10}]}}"))
        << line;
    // The flow's and the body's: the header and the decoded body are whole.
    size_t coverages = 0;
    for (size_t at = line.find("\"coverage\""); at != std::string::npos; at = line.find("\"coverage\"", at + 1))
        coverages++;
    EXPECT_EQ(2u, coverages) << line;
}

// A TLS record as the stage gives it: a hostile SNI and ALPN, a gap, the
// plaintext's file, and a request carved from it.
flow_record tls_record() {
    flow_record record = record_of_key(ipv4_key);
    tls_facts &t = record.tls;
    t.seen = true;
    t.key_log_given = true;
    t.handshake.client_hello_seen = t.handshake.server_hello_seen = true;
    t.handshake.version = 0x0303;
    t.handshake.cipher_suite = 0xc02f;
    t.handshake.server_name = std::string("a\"<b>\\\x01\xff", 8);
    t.handshake.alpn = "h2\n";
    t.handshake.handshakes = 1;
    t.handshake.ja3 = {"771,49199,0,29,0", "f1631d7b5c74e0eccf70af0a6086e84b"};
    t.direction.from_client = true;
    t.direction.keys_found = true;
    t.direction.records = 5;
    t.direction.records_decrypted = 3;
    t.direction.records_failed = 1;
    t.direction.plaintext_bytes = 90;
    tls_gap gap;
    gap.plaintext_offset = 40;
    gap.ciphertext_offset = 300;
    gap.ciphertext_bytes = 120;
    gap.records_lost = 1;
    gap.cause = tls_gap_cause::lost_segments;
    gap.resynchronised = true;
    t.direction.gaps.push_back(gap);
    t.has_plaintext = true;
    t.plaintext.name = "out/f-TLS";
    t.plaintext.opened = true;
    t.plaintext.len = 90;
    t.plaintext.md5 = "d41d8cd98f00b204e9800998ecf8427e";
    carved_message m;
    m.index = 1;
    m.head.is_request = true;
    m.head.version_minor = 1;
    m.head.method = "GET";
    m.head.target = "/secret";
    record.decrypted_http.carving.messages.push_back(m);
    return record;
}

TEST(json_record_line, tls_facts_in_ecs_and_brisand_fields) {
    std::string line = json_record_line(tls_record());
    const char *expected_parts[] = {
        "\"tls\":{\"version\":\"1.2\",\"version_protocol\":\"tls\",\"cipher\":\"TLS_ECDHE_RSA_WITH_AES_128_GCM_"
        "SHA256\","
        "\"client\":{\"server_name\":\"a\\\"<b>\\\\x5c\\\\x01\\\\xff\",\"ja3\":\"f1631d7b5c74e0eccf70af0a6086e84b\"},"
        "\"next_protocol\":\"h2\\n\",\"resumed\":false}",
        // the plaintext's first request, where the flow's own bytes carve none
        "\"http\":{\"version\":\"1.1\",\"request\":{\"method\":\"GET\"}},\"url\":{\"original\":\"/secret\"}",
        "\"tls\":{\"role\":\"client\",\"version\":\"TLS 1.2\",\"cipher_suite_id\":\"0xc02f\","
        "\"hello_retry_request\":false,\"early_data\":\"not_offered\",\"handshakes\":1,"
        "\"ja3_string\":\"771,49199,0,29,0\","
        "\"decryption\":{\"keys\":\"found\",\"records\":5,\"decrypted\":3,\"failed\":1,\"plaintext_bytes\":90},"
        "\"gaps\":[{\"plaintext_offset\":40,\"plaintext_hole\":0,\"ciphertext_offset\":300,\"ciphertext_bytes\":120,"
        "\"records_lost\":1,\"cause\":\"lost_segments\",\"resynchronised\":true}],"
        "\"plaintext\":{\"len\":90,\"file\":{\"path\":\"out/"
        "f-TLS\",\"hash\":{\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}}},"
        "\"http\":{\"messages\":[{\"index\":1,\"kind\":\"request\"",
    };
    for (const char *part : expected_parts) EXPECT_NE(std::string::npos, line.find(part)) << part << "\n" << line;
    // The XML gives the same text for the same bytes.
    std::string markup;
    tls_element(tls_record().tls).append_markup(markup);
    EXPECT_NE(std::string::npos, markup.find("<server_name>a&quot;&lt;b&gt;\\x5c\\x01\\xff</server_name>")) << markup;
}

TEST(json_record_line, tls_values_no_version_has) {
    flow_record record = tls_record();
    record.tls.handshake.version = 0x7f1c;
    record.tls.handshake.cipher_suite = 0xfefe;
    record.tls.key_log_given = false;
    record.tls.has_plaintext = false;
    record.decrypted_http = flow_objects();
    std::string line = json_record_line(record);
    // No ECS version for a value no version has; brisand's gives the hex.
    EXPECT_NE(std::string::npos, line.find("\"tls\":{\"cipher\":\"0xfefe\",\"client\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"version\":\"0x7f1c\",\"cipher_suite_id\":\"0xfefe\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"keys\":\"no_key_log\"")) << line;
    EXPECT_EQ(std::string::npos, line.find("\"plaintext\"")) << line;
    EXPECT_EQ(std::string::npos, line.find("\"url\"")) << line;
}

// The server's direction of an h2c connection: a response after an early
// hint, reset by the client, one of its objects refused.
h2_carving h2_server_direction() {
    h2_carving c;
    c.found = true;
    c.how = h2_start::prior_knowledge;
    c.server = true;
    c.frames = 9;
    c.window_updates = 2;
    c.goaway = true;
    c.goaway_last_stream = 3;
    h2_stream_record s;
    s.id = 1;
    s.method = "GET";
    s.scheme = "http";
    s.authority = "example.org";
    s.path = "/a";
    s.status = 200;
    s.interim_statuses = {103};
    s.content_type = "text/plain";
    s.body_bytes = 5;
    s.codings = {"gzip"};
    s.decoding = body_decoding::truncated;
    s.outcome = h2_stream_outcome::reset;
    s.reset_by = "client";
    s.reset_code = 8;
    s.objects = {{"header", object_file_entry("out/f-H2-1", 9, 40)},
                 {"body", object_file_entry("out/f-H2-1-BODY", 0, 0)}};
    s.objects[1].file.opened = false;
    s.objects[1].file.refused = entry_refusal::not_regular_file;
    c.streams.push_back(s);
    return c;
}

TEST(json_record_line, http2_streams_with_the_xml_facts) {
    flow_record record = record_of_key(ipv4_key);
    record.http2 = h2_server_direction();
    std::string line = json_record_line(record);
    EXPECT_NE(std::string::npos,
              line.find("\"http2\":{\"connection\":{\"start\":\"prior_knowledge\",\"direction\":\"server\","
                        "\"streams\":1,\"frames\":9,\"window_updates\":2,\"goaway_last_stream\":3,\"goaway_code\":0,"
                        "\"stop\":\"end_of_flow\",\"stop_offset\":0},"
                        "\"streams\":[{\"id\":1,\"kind\":\"response\",\"method\":\"GET\",\"scheme\":\"http\","
                        "\"authority\":\"example.org\",\"path\":\"/a\",\"status\":200,\"interim_statuses\":[103],"
                        "\"content_type\":\"text/plain\",\"body_bytes\":5,\"codings\":[\"gzip\"],"
                        "\"decoding\":\"truncated\",\"decoded_bytes\":0,\"outcome\":\"reset\",\"reset_by\":\"client\","
                        "\"reset_code\":8,\"objects\":[{\"role\":\"header\",\"file_offset\":9,\"len\":40,"
                        "\"file\":{\"path\":\"out/f-H2-1\",\"hash\":{\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}}},"
                        "{\"role\":\"body\",\"file\":{\"path\":\"out/f-H2-1-BODY\"},"
                        "\"open_error\":{\"errno\":0,\"reason\":\"not a regular file\"}}]}]}"))
        << line;
    // Without an HTTP/1 message, the first stream is what a search finds.
    const std::string ecs =
        "\"http\":{\"version\":\"2\",\"request\":{\"method\":\"GET\"},\"response\":{\"status_code\":200}},"
        "\"url\":{\"original\":\"/a\"}}";
    EXPECT_EQ(ecs, line.substr(line.size() - std::min(line.size(), ecs.size()))) << line;
    record.http = hostile_response();
    EXPECT_NE(std::string::npos, json_record_line(record).find("\"http\":{\"version\":\"1.1\""));
    // The XML's elements say the same.
    std::string markup;
    for (const xml_element &element : h2_elements(record.http2)) element.append_markup(markup);
    EXPECT_NE(std::string::npos, markup.find("interim_statuses='103' content_type='text/plain' body_bytes='5' "
                                             "codings='gzip' decoding='truncated' decoded_bytes='0' outcome='reset' "
                                             "reset_by='client' reset_code='8'"))
        << markup;
    EXPECT_NE(std::string::npos, markup.find("<open_error errno='0' reason='not a regular file'>")) << markup;
}

// A flow of many messages: the writer holds about a part of its line at a
// time, and the file gets the line json_record_line() makes of the whole
// record.
TEST(json_record_writer, a_long_line_goes_out_in_parts) {
    scratch_dir dir;
    const std::string path = dir.file("r.json");
    json_lines lines(path);
    flow_record record = record_of_key(ipv4_key);
    flow_record whole = record;
    json_record_writer writer(&lines, record);
    carved_message m = hostile_response().carving.messages[0];
    size_t most_held = 0;
    for (unsigned i = 1; i <= 5000; i++) {  // about 3 MB of line
        m.index = i;
        writer.add_message(m);
        whole.http.carving.messages.push_back(m);
        most_held = std::max(most_held, writer.text().size());
    }
    whole.http.carving.stop = walk_stop::body_truncated;
    whole.http.carving.stop_offset = 130;
    writer.end_carving(whole.http.carving);
    writer.add_h2(record.http2);
    writer.add_tls(record);
    writer.finish();
    EXPECT_LT(most_held, json_record_writer::part_bytes + 4096);
    EXPECT_TRUE(lines.close());
    EXPECT_EQ(json_record_line(whole) + "\n", read_file(path));
}

// Not TLS: no tls field at all.
TEST(json_record_line, no_tls_fields_for_other_flows) {
    EXPECT_EQ(std::string::npos, json_record_line(record_of_key(ipv4_key)).find("tls"));
}

}  // namespace
