// The flow's record in the report: its exact text for known flows, and the
// size and digest it gives for a file written through the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>

#include <functional>
#include <memory>
#include <string>

#include "base/md5.h"
#include "flow/tcpdemux.h"
#include "report/flow_record_xml.h"
#include "report/xml.h"
#include "test_util.h"

namespace {

const char xml_declaration[] = "<?xml version='1.0' encoding='UTF-8'?>\n";

ipaddr address(int af, const char *text) {
    uint8_t bytes[16] = {};
    EXPECT_EQ(1, inet_pton(af, text, bytes));
    return af == AF_INET ? ipaddr::from_ipv4_bytes(bytes) : ipaddr(bytes);
}

capture_time at(time_t seconds, uint32_t microseconds) { return capture_time{int64_t(seconds), microseconds * 1000}; }

const time_t t_2012_03_04_05_06_07 = 1330837567;

// A connection and a report of its own in a scratch directory; the record
// is written once, by the test, and the report is read back without its
// declaration.
class record_writer : public ::testing::Test {
protected:
    void SetUp() override {
        demux.output_directory = dir.path();
        demux.settings.md5 = true;
    }

    tcpip &connection(const flow_addr &key, const capture_time &start, const capture_time &last) {
        conn.reset(new tcpip(demux.context, flow(key, flow::NO_VLAN, start, last, 0, 0), 1000));
        return *conn;
    }
    std::string record_text(const flow_objects &objects = flow_objects(), const tls_facts &tls = tls_facts()) {
        return report_text([&](xml &report, flow_record &record) {
            record.http = objects;
            record.tls = tls;
            write_flow_record(report, record);
        });
    }
    // The same record with its entries handed over one at a time, as the
    // HTTP stage hands them while it carves.
    std::string streamed_record_text(const flow_objects &objects) {
        return report_text([&](xml &report, flow_record &record) {
            flow_record_writer writer(report, record);
            http_object_sink sink = writer.sink();
            sink.split(objects.split);
            for (const carved_message &m : objects.carving.messages) sink.message(m);
            http_carving summary = objects.carving;
            summary.messages.clear();
            writer.end_carving(summary);
            writer.add_tls(record);
            writer.finish();
        });
    }
    std::string report_text(const std::function<void(xml &, flow_record &)> &write) {
        xml report(dir.file("report.xml"), false);
        flow_record record = record_of(ended_flow{conn->myflow, conn->out(), false}, demux.ring.directory);
        write(report, record);
        report.close();
        std::string text = read_file(dir.file("report.xml"));
        EXPECT_EQ(0u, text.find(xml_declaration));
        return text.substr(sizeof xml_declaration - 1);
    }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    std::unique_ptr<tcpip> conn;
};

TEST_F(record_writer, ipv4_flow_written_in_order) {
    flow_addr key(address(AF_INET, "10.0.0.1"), address(AF_INET, "192.168.200.255"), 49152, 80, family_ipv4);
    tcpip &tcp = connection(key, at(t_2012_03_04_05_06_07, 0), at(t_2012_03_04_05_06_07 + 1, 5));
    tcp.out().flow_pathname = dir.file("a&b<c");
    tcp.myflow.packet_count = 7;
    tcp.out().file_extent = 5;
    tcp.pos_max = 5;
    tcp.out().coverage.add(0, 5);
    ASSERT_NE(nullptr, tcp.out().md5);
    MD5Update(tcp.out().md5, reinterpret_cast<const unsigned char *>("hello"), 5);
    EXPECT_EQ(
        "<fileobject>\n"
        "  <filename>" +
            dir.path() +
            "/a&amp;b&lt;c</filename>\n"
            "  <filesize>5</filesize>\n"
            "  <brisand startime='2012-03-04T05:06:07Z' endtime='2012-03-04T05:06:08.000005Z' "
            "src_ipn='10.0.0.1' dst_ipn='192.168.200.255' packets='7' srcport='49152' "
            "dstport='80' family='2' out_of_order_count='0' />\n"
            "  <hashdigest type='MD5'>5d41402abc4b2a76b9719d911017c592</hashdigest>\n"
            "  <coverage captured_bytes='5' holes='0' hole_bytes='0' truncated_segments='0' truncated_bytes='0'/>\n"
            "</fileobject>\n",
        record_text());
}

TEST_F(record_writer, ipv6_flow_out_of_order_without_file_and_with_objects) {
    flow_addr key(address(AF_INET6, "2001:db8::1"), address(AF_INET6, "fe80::1:2"), 443, 50000, family_ipv6);
    // The report keeps microseconds of a nanosecond capture's times.
    const capture_time t = {t_2012_03_04_05_06_07, 999999999};
    tcpip &tcp = connection(key, t, t);
    tcp.out().flow_pathname.clear();
    tcp.myflow.packet_count = 12345678901ull;
    tcp.out().out_of_order_count = 3;
    // Past 4 GiB the 32-bit end offset has wrapped; the file's size has not.
    tcp.pos_max = 16;
    tcp.out().file_extent = (uint64_t(1) << 32) + 16;
    tcp.out().coverage.add(2, 4);
    tcp.out().coverage.add(uint64_t(1) << 32, (uint64_t(1) << 32) + 16);
    tcp.out().coverage.note_truncated(7);
    flow_objects objects;
    for (const char *name : {"a", "b"}) {
        object_entry entry;
        entry.name = name;
        entry.file_offset = name[0] == 'a' ? 0 : 3;
        entry.len = 1;
        entry.md5 = name;
        entry.opened = true;
        objects.split.push_back(entry);
    }
    const std::string runs = "<byte_run file_offset='0' len='1'><filename>a</filename><hashdigest type='MD5'>a"
                             "</hashdigest></byte_run>\n"
                             "<byte_run file_offset='3' len='1'><filename>b</filename><hashdigest type='MD5'>b"
                             "</hashdigest></byte_run>\n";
    EXPECT_EQ("<fileobject>\n"
              "  <filesize>4294967312</filesize>\n"
              "  <brisand startime='2012-03-04T05:06:07.999999Z' "
              "endtime='2012-03-04T05:06:07.999999Z' src_ipn='2001:db8::1' dst_ipn='fe80::1:2' "
              "packets='12345678901' srcport='443' dstport='50000' family='23' "
              "out_of_order_count='3' />\n"
              "  <coverage captured_bytes='18' holes='2' hole_bytes='4294967294' truncated_segments='1' "
              "truncated_bytes='7'><hole offset='0' len='2'/><hole offset='4' len='4294967292'/></coverage>\n"
              "  " +
                  runs +
                  "\n"
                  "</fileobject>\n",
              record_text(objects));
}

// The TLS element: what came from the wire (a hostile SNI, ALPN, the JA3
// text) escaped; numbers and names of this program as they are.
TEST_F(record_writer, tls_facts_as_elements) {
    flow_addr key(address(AF_INET, "10.0.0.1"), address(AF_INET, "10.0.0.2"), 40000, 443, family_ipv4);
    connection(key, at(0, 0), at(0, 0)).out().flow_pathname.clear();
    tls_facts tls;
    tls.seen = true;
    tls.key_log_given = true;
    tls.handshake.version = 0x0304;
    tls.handshake.server_hello_seen = true;
    tls.handshake.cipher_suite = 0x1303;
    tls.handshake.server_name = "a<b>&'c";
    tls.handshake.alpn = "h2";
    tls.handshake.handshakes = 1;
    tls.handshake.early_data = tls_early_data::rejected;
    tls.handshake.ja3 = ja3_fingerprint{"771,4865", "0123456789abcdef0123456789abcdef"};
    tls.direction.from_client = true;
    tls.direction.keys_found = true;
    tls.direction.records = 9;
    tls.direction.records_decrypted = 7;
    tls.direction.records_failed = 1;
    tls.direction.plaintext_bytes = 100;
    tls_gap gap;
    gap.plaintext_offset = 10;
    gap.plaintext_hole = 4086;
    gap.ciphertext_offset = 500;
    gap.ciphertext_bytes = 60;
    gap.records_lost = 1;
    gap.cause = tls_gap_cause::authentication_failed;
    gap.resynchronised = true;
    tls.direction.gaps.push_back(gap);
    tls.has_plaintext = true;
    tls.plaintext.opened = true;
    tls.plaintext.name = "f-TLS";
    tls.plaintext.len = 4196;
    tls.plaintext.md5 = "00112233445566778899aabbccddeeff";
    const std::string record = record_text(flow_objects(), tls);
    EXPECT_NE(std::string::npos,
              record.find("<tls role='client' version='TLS 1.3' cipher_suite='TLS_CHACHA20_POLY1305_SHA256' "
                          "cipher_suite_id='0x1303'><server_name>a&lt;b&gt;&amp;&apos;c</server_name>"
                          "<alpn>h2</alpn><handshake resumed='no' hello_retry_request='no' early_data='rejected' "
                          "handshakes='1'/><ja3 md5='0123456789abcdef0123456789abcdef'>771,4865</ja3>"
                          "<decryption keys='found' records='9' decrypted='7' failed='1' plaintext_bytes='100'/>"
                          "<tls_gap plaintext_offset='10' plaintext_hole='4086' ciphertext_offset='500' "
                          "ciphertext_bytes='60' records_lost='1' cause='authentication_failed' "
                          "resynchronised='yes'/><plaintext len='4196'><filename>f-TLS</filename>"
                          "<hashdigest type='MD5'>00112233445566778899aabbccddeeff</hashdigest></plaintext></tls>\n"))
        << record;
    // A stream refused under its name says why, as an object does.
    tls.plaintext = object_entry();
    tls.plaintext.name = "f-TLS";
    tls.plaintext.open_error = ELOOP;
    tls.plaintext.refused = entry_refusal::symbolic_link;
    EXPECT_NE(std::string::npos, record_text(flow_objects(), tls)
                                     .find("<plaintext errno='40' reason='a symbolic link'>"
                                           "<filename>f-TLS</filename></plaintext>"));
    // A flow that is no TLS has no element.
    EXPECT_EQ(std::string::npos, record_text().find("<tls"));
}

// Every other 10 bytes lost, past the extents a flow keeps: the counts stay
// exact, 64 holes are listed, and the record says its counts are bounded.
TEST_F(record_writer, coverage_past_its_bound_says_so) {
    flow_addr key(address(AF_INET, "1.2.3.4"), address(AF_INET, "5.6.7.8"), 3, 4, family_ipv4);
    tcpip &tcp = connection(key, at(0, 0), at(0, 0));
    for (uint64_t i = 0; i < 200; i++) tcp.out().coverage.add(20 * i + 10, 20 * i + 20);
    std::string record = record_text();
    EXPECT_NE(std::string::npos, record.find("<coverage captured_bytes='2000' holes='200' hole_bytes='2000' "
                                             "truncated_segments='0' truncated_bytes='0' bounded='yes'>"
                                             "<hole offset='0' len='10'/>"))
        << record;
    size_t listed = 0;
    for (size_t at = record.find("<hole "); at != std::string::npos; at = record.find("<hole ", at + 1)) listed++;
    EXPECT_EQ(listed, coverage_facts::max_listed_holes);
}

// A flow with overlaps has their element after its coverage, one conflict
// element each, the earlier copy's segment said unknown when forgotten;
// one without has none.
TEST_F(record_writer, overlap_conflicts_follow_the_coverage) {
    flow_addr key(address(AF_INET, "1.2.3.4"), address(AF_INET, "5.6.7.8"), 5, 6, family_ipv4);
    tcpip &tcp = connection(key, at(0, 0), at(0, 0));
    EXPECT_EQ(std::string::npos, record_text().find("overlap_conflicts"));
    tcp.out().overlap.reset(new overlap_state);
    overlap_facts &overlaps = tcp.out().overlap->facts;
    overlaps.conflicts = 1;
    overlaps.conflict_bytes = 4;
    overlaps.unchecked_bytes = 9;
    overlap_conflict forgotten;
    forgotten.offset = 5;
    forgotten.length = 4;
    forgotten.later.origin = segment_origin{16, 50, true, 999};
    forgotten.later.time = capture_time{1, 2000};
    forgotten.earlier_md5 = std::string(32, 'a');
    forgotten.later_md5 = std::string(32, 'b');
    overlaps.listed.push_back(forgotten);
    overlaps.losing_path = "f-OVERLAP";
    overlaps.losing_write_failures = 2;
    overlaps.losing_errno = 28;
    const std::string record = record_text();
    EXPECT_NE(std::string::npos,
              record.find("truncated_bytes='0'/>\n  <overlap_conflicts count='1' bytes='4' identical='0' "
                          "identical_bytes='0' kept='last' unchecked_bytes='9'>"
                          "<conflict offset='5' len='4' earlier_segment='unknown' earlier_md5='" +
                          std::string(32, 'a') +
                          "' later_frame='16' later_time='1970-01-01T00:00:01.000002Z' later_ttl='50' "
                          "later_ip_id='999' later_md5='" +
                          std::string(32, 'b') +
                          "'/><overlap_file path='f-OVERLAP' failed_writes='2' errno='28'/></overlap_conflicts>\n"))
        << record;
}

TEST_F(record_writer, no_digest_element_without_a_digest_context) {
    demux.settings.md5 = false;
    flow_addr key(address(AF_INET, "1.2.3.4"), address(AF_INET, "5.6.7.8"), 1, 2, family_ipv4);
    connection(key, at(0, 0), at(0, 0));
    std::string record = record_text();
    EXPECT_EQ(std::string::npos, record.find("hashdigest"));
    EXPECT_NE(std::string::npos, record.find("<filesize>0</filesize>"));
    EXPECT_NE(std::string::npos, record.find("startime='1970-01-01T00:00:00Z'"));
}

// Stored through the connection, as the dispatcher would: the record's size
// is the file's size, and the digest is the file's, read back when the
// writes were out of order.
TEST_F(record_writer, size_and_digest_describe_the_file_on_disk) {
    const struct {
        const char *what;
        uint32_t second_seq;  // the first segment is "hello" at offset 0
        bool digest;
    } cases[] = {
        {"in order", 1005, true},
        {"with a gap", 1010, true},
        {"with a retransmission", 1002, true},
    };
    uint16_t sport = 1234;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        flow_addr key(address(AF_INET, "10.1.1.1"), address(AF_INET, "10.2.2.2"), sport, 80, family_ipv4);
        tcpip &tcp = connection(key, at(1, 0), at(2, 0));
        tcp.out().flow_pathname = dir.file("flow" + std::to_string(sport++));
        tcp.store_packet(reinterpret_cast<const uint8_t *>("hello"), 5, 1000, 0);
        tcp.store_packet(reinterpret_cast<const uint8_t *>("world"), 5, c.second_seq, 0);
        demux.close_tcpip(&tcp);
        std::string contents = read_file(tcp.out().flow_pathname);
        std::string record = record_text();
        EXPECT_NE(std::string::npos, record.find("<filesize>" + std::to_string(contents.size()) + "</filesize>"));
        const uint8_t *stored = reinterpret_cast<const uint8_t *>(contents.data());
        std::string digest =
            "<hashdigest type='MD5'>" + md5_generator::hash_buf(stored, contents.size()).hexdigest() + "</hashdigest>";
        EXPECT_EQ(c.digest, record.find(digest) != std::string::npos);
        EXPECT_EQ(c.digest, record.find("hashdigest") != std::string::npos);
    }
}

// A record written while its messages are carved says what the record of
// the whole carving says, whichever of its parts are there.
TEST_F(record_writer, entries_handed_over_one_at_a_time_make_the_same_record) {
    flow_addr key(address(AF_INET, "10.0.0.1"), address(AF_INET, "10.0.0.2"), 40000, 80, family_ipv4);
    connection(key, at(1, 0), at(2, 0));
    object_entry split_entry;
    split_entry.name = "split";
    split_entry.len = 3;
    split_entry.md5 = "s";
    flow_objects split_only, carved, neither;
    split_only.split.push_back(split_entry);
    carved.split.push_back(split_entry);
    for (unsigned index = 1; index <= 3; index++) {
        carved_message m;
        m.index = index;
        m.head.status = 204;
        object_entry header;
        header.name = "flow-HTTP-" + std::to_string(index);
        header.file_offset = 27 * (index - 1);
        header.len = 25;
        header.md5 = "h" + std::to_string(index);
        m.objects.push_back(carved_object{"header", header});
        if (index == 2) m.objects.back().file.opened = false;
        carved.carving.messages.push_back(m);
    }
    carved.carving.message_count = 3;
    carved.carving.stop = walk_stop::not_a_message;
    carved.carving.stop_offset = 81;
    for (const flow_objects *objects : {&neither, &split_only, &carved}) {
        SCOPED_TRACE(objects->split.size() + objects->carving.messages.size());
        EXPECT_EQ(record_text(*objects), streamed_record_text(*objects));
    }
    EXPECT_NE(std::string::npos, record_text(carved).find("<http_messages count='3' stop='not_a_message'"));
}

}  // namespace

namespace {

// An HTTP/2 direction's entries, in exact text: the object's byte_run with
// the stream it came from, a refused object's open_error, the stream's
// facts (a hostile path escaped), and the connection's.
TEST(h2_record_entries, objects_streams_and_the_connection_in_that_order) {
    h2_carving carving;
    carving.found = true;
    carving.how = h2_start::upgrade;
    carving.server = true;
    carving.frames = 7;
    carving.hpack_desync = true;
    carving.hpack_desync_offset = 99;
    h2_stream_record stream;
    stream.id = 3;
    stream.method = "GET";
    stream.path = "/a<b>&'\x01";
    stream.status = 200;
    stream.interim_statuses = {100, 103};
    stream.codings = {"gzip", "br"};
    stream.decoding = body_decoding::capped;
    stream.decoded_bytes = 10;
    stream.body_bytes = 5;
    stream.outcome = h2_stream_outcome::capped;
    stream.reset_by = "client";
    stream.reset_code = 8;
    object_entry head;
    head.name = "f-H2-3";
    head.opened = true;
    head.file_offset = 40;
    head.len = 12;
    head.md5 = "00112233445566778899aabbccddeeff";
    object_entry refused;
    refused.name = "f-H2-3-BODY";
    refused.open_error = 40;
    refused.refused = entry_refusal::symbolic_link;
    stream.objects = {carved_object{"header", head}, carved_object{"body", refused}};
    carving.streams.push_back(stream);
    std::string text;
    for (const xml_element &element : h2_elements(carving)) element.append_markup(text);
    EXPECT_EQ(text,
              "<byte_run file_offset='40' len='12'><filename>f-H2-3</filename><hashdigest type='MD5'>"
              "00112233445566778899aabbccddeeff</hashdigest><http2_object stream='3' object='header'/></byte_run>\n"
              "<open_error errno='40' reason='a symbolic link'><filename>f-H2-3-BODY</filename>"
              "<http2_object stream='3' object='body'/></open_error>\n"
              "<http2_stream id='3' kind='response' method='GET' path='/a&lt;b&gt;&amp;&apos;\\x01' status='200' "
              "interim_statuses='100,103' body_bytes='5' codings='gzip,br' decoding='capped' decoded_bytes='10' "
              "outcome='capped' reset_by='client' reset_code='8'/>\n"
              "<http2_connection start='upgrade' direction='server' streams='1' frames='7' hpack_desync='yes' "
              "hpack_desync_offset='99' stop='end_of_flow' stop_offset='0'/>\n");
    EXPECT_TRUE(h2_elements(h2_carving()).empty());
}

}  // namespace
