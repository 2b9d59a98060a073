// The HTML index's values: outcomes by the record's facts, and a run of
// more flows than the table shows kept within bounds, its largest and
// damaged flows still there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "report/html_index.h"
#include "report/html_text.h"
#include "test_util.h"

namespace {

flow_record record_of_size(uint64_t size, uint16_t port) {
    flow_record record;
    uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    record.facts = flow(flow_addr(ipaddr::from_ipv4_bytes(a), ipaddr::from_ipv4_bytes(b), port, 80, family_ipv4),
                        flow::NO_VLAN, capture_time{1000, 0}, capture_time{1000 + port % 100, 0}, 0, 0);
    record.filename = "out/f" + std::to_string(port);
    record.has_size = true;
    record.filesize = size;
    return record;
}

TEST(outcome_of, reset_before_fin_before_damage) {
    flow_record plain = record_of_size(1, 1);
    flow_record fin = plain, rst = plain, cut = plain, fin_and_rst = plain;
    fin.facts.fin_seen = true;
    rst.facts.rst_seen = true;
    fin_and_rst.facts.fin_seen = fin_and_rst.facts.rst_seen = true;
    cut.failed_writes = 1;
    EXPECT_EQ(flow_outcome::open, outcome_of(plain));
    EXPECT_EQ(flow_outcome::complete, outcome_of(fin));
    EXPECT_EQ(flow_outcome::reset, outcome_of(rst));
    EXPECT_EQ(flow_outcome::reset, outcome_of(fin_and_rst));
    EXPECT_EQ(flow_outcome::cut, outcome_of(cut));
    flow_record gap = plain;
    gap.http.carving.messages.resize(1);
    gap.http.carving.messages[0].body_damage = "gap";
    EXPECT_EQ(flow_outcome::cut, outcome_of(gap));
}

TEST(html_index, past_the_full_table_the_largest_and_the_damaged_stay) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    const size_t total = html_index::full_table_rows + 10;
    for (size_t i = 0; i < total; i++) {
        flow_record record = record_of_size(i, uint16_t(i));
        if (i == 7 || i == total - 1 - 5000) record.failed_writes = 1;  // small ones, early and late
        index.add(record);
    }
    ASSERT_TRUE(index.bounded);
    EXPECT_EQ(html_index::bounded_table_rows, index.rows.size());
    uint64_t smallest = UINT64_MAX;
    for (const html_index::flow_row &row : index.rows) smallest = std::min(smallest, row.size);
    EXPECT_EQ(total - html_index::bounded_table_rows, smallest);
    ASSERT_EQ(2u, index.damaged.size());
    EXPECT_EQ(7u, index.damaged[0].size);
    EXPECT_EQ(total, index.spans.size());
    EXPECT_EQ(total, index.flows);
    html_run_summary summary;
    std::string error;
    ASSERT_TRUE(index.write(summary, &error)) << error;
    std::string page = read_file(dir.file("index.html"));
    ASSERT_EQ(48010u, total - html_index::bounded_table_rows);
    EXPECT_NE(std::string::npos, page.find("; 48,010 more are in the reports"));
    EXPECT_LT(page.size(), size_t(5) << 20);
}

// Past the full table the kept rows' texts are copied again and again as
// larger flows take the place of smaller ones; each row keeps its own.
TEST(html_index, kept_rows_keep_their_texts_while_larger_flows_come) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    const size_t total = html_index::full_table_rows + 60000;
    const std::string long_part(200, 'n');
    for (size_t size = 1; size <= total; size++) {
        flow_record record = record_of_size(size, uint16_t(size));
        record.filename = "out/" + std::to_string(size) + long_part;
        if (size % 50 == 0) record.failed_writes = 1;  // the first 2,000 of them are kept
        index.add(record);
    }
    ASSERT_EQ(html_index::bounded_table_rows, index.rows.size());
    for (const html_index::flow_row &row : index.rows) {
        ASSERT_GT(row.size, total - html_index::bounded_table_rows);
        EXPECT_EQ(std::to_string(row.size) + long_part, row.file_name());
    }
    ASSERT_EQ(html_index::bounded_table_rows, index.damaged.size());
    for (size_t i = 0; i < index.damaged.size(); i++)
        EXPECT_EQ(std::to_string((i + 1) * 50) + long_part, index.damaged[i].file_name()) << i;
}

// The top lists: most first, equal ones by address or port, whatever the
// order the flows came in; one source of many flows and few bytes.
// The page shows microseconds whatever the capture gave, cut and not
// rounded, before the epoch as after it.
TEST(html_index, times_are_shown_at_microseconds) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record fine = record_of_size(5, 1);
    fine.facts.tstart = capture_time{1330837567, 250999999};
    fine.facts.tlast = capture_time{1330837568, 7};
    flow_record early = record_of_size(6, 2);
    early.facts.tstart = early.facts.tlast = capture_time{-1, 999999999};
    index.add(fine);
    index.add(early);
    std::string error;
    ASSERT_TRUE(index.write(html_run_summary(), &error)) << error;
    std::string page = read_file(dir.file("index.html"));
    EXPECT_NE(std::string::npos, page.find("\"2012-03-04T05:06:07.250999Z\",\"2012-03-04T05:06:08.000000Z\","));
    EXPECT_NE(std::string::npos, page.find("\"1969-12-31T23:59:59.999999Z\",\"1969-12-31T23:59:59.999999Z\","));
    EXPECT_NE(std::string::npos, page.find("1969-12-31T23:59:59.999999Z \xe2\x80\x93 2012-03-04T05:06:08.000000Z"));
    EXPECT_EQ(std::string::npos, page.find("250999999"));
}

TEST(html_index, top_lists_by_bytes_and_flows_ties_by_key) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    const struct {
        uint8_t last_byte;
        uint16_t port;
        uint64_t size;
    } flows[] = {{9, 90, 100}, {3, 30, 100}, {7, 70, 500}, {5, 50, 100}, {1, 10, 1}, {1, 10, 1}, {1, 10, 1}};
    for (const auto &f : flows) {
        flow_record record = record_of_size(f.size, f.port);
        record.facts.src.addr[3] = f.last_byte;
        index.add(record);
    }
    html_run_summary summary;
    std::string error;
    ASSERT_TRUE(index.write(summary, &error)) << error;
    const std::string page = read_file(dir.file("index.html"));
    auto order_in = [&page](const char *title, const std::vector<std::string> &labels) {
        size_t at = page.find(title);
        EXPECT_NE(std::string::npos, at) << title;
        for (const std::string &label : labels) {
            size_t next = page.find("text-anchor=\"end\">" + label + "<", at);
            EXPECT_NE(std::string::npos, next) << title << ": " << label;
            at = next;
        }
        EXPECT_LT(at, page.find("</svg>", page.find(title))) << title;
    };
    order_in("Sources by bytes", {"10.0.0.7", "10.0.0.3", "10.0.0.5", "10.0.0.9", "10.0.0.1"});
    order_in("Sources by flows", {"10.0.0.1", "10.0.0.3", "10.0.0.5", "10.0.0.7", "10.0.0.9"});
    order_in("Ports by bytes", {"70", "30", "50", "80", "10"});  // 90 is above its flow's other port, 80
}

// A text that escapes to more than the page's buffer holds still goes out
// whole, in its row.
TEST(html_index, a_row_larger_than_the_page_buffer_is_whole) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record record = record_of_size(10, 1);
    record.http.carving.messages.resize(1);
    carved_message &m = record.http.carving.messages[0];
    m.head.is_request = true;
    m.head.method = "GET";
    m.head.target = "/" + std::string(300000, '<') + "<end>";
    index.add(record);
    html_run_summary summary;
    std::string error;
    ASSERT_TRUE(index.write(summary, &error)) << error;
    const std::string page = read_file(dir.file("index.html"));
    std::string escaped;
    for (int i = 0; i < 300001; i++) escaped += "\\u003c";
    EXPECT_NE(std::string::npos, page.find("\"GET /" + escaped + "end\\u003e\""));
    EXPECT_EQ("</body></html>\n", page.substr(page.size() - 15));
}

// TLS directions by what became of their decryption; the row names the
// session and links to its plaintext; a lost record makes the flow damaged.
TEST(html_index, tls_sessions_counted_and_shown) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record decrypted = record_of_size(10, 1), missing = record_of_size(10, 2), unkeyed = record_of_size(10, 3);
    for (flow_record *r : {&decrypted, &missing, &unkeyed}) {
        r->tls.seen = true;
        r->tls.handshake.version = 0x0304;
        r->tls.handshake.server_name = "example.org";
        r->tls.key_log_given = r != &unkeyed;
    }
    decrypted.tls.direction.keys_found = true;
    decrypted.tls.direction.records_decrypted = 3;
    decrypted.tls.direction.records_failed = 1;
    decrypted.tls.has_plaintext = decrypted.tls.plaintext.opened = true;
    decrypted.tls.plaintext.name = dir.file("f1-TLS");
    missing.tls.direction.not_decrypted = tls_undecrypted::keys_missing;
    decrypted.decrypted_http.carving.messages.resize(1);
    decrypted.decrypted_http.carving.messages[0].objects.resize(1);
    decrypted.decrypted_http.carving.messages[0].objects[0].role = "header";
    decrypted.decrypted_http.carving.messages[0].objects[0].file.name = dir.file("f1-TLS-HTTP-1");
    decrypted.decrypted_http.carving.messages[0].objects[0].file.opened = true;
    decrypted.decrypted_http.carving.messages[0].head.is_request = true;
    decrypted.decrypted_http.carving.messages[0].head.method = "GET";
    decrypted.decrypted_http.carving.messages[0].head.target = "/secret";
    flow_record plain = record_of_size(1, 4);
    for (const flow_record *r : {&decrypted, &missing, &unkeyed, &plain}) index.add(*r);
    EXPECT_EQ(3u, index.tls_counts.flows);
    EXPECT_EQ(1u, index.tls_counts.decrypted);
    EXPECT_EQ(1u, index.tls_counts.keys_missing);
    EXPECT_EQ(1u, index.tls_counts.no_key_log);
    ASSERT_EQ(4u, index.rows.size());
    EXPECT_EQ("TLS 1.3 example.org, 3 records decrypted, 1 failed", index.rows[0].tls());
    EXPECT_EQ("./f1-TLS", index.tls_link_of(index.rows[0]));
    EXPECT_EQ("GET /secret", index.rows[0].http());
    EXPECT_TRUE(index.rows[0].damaged);
    EXPECT_EQ("TLS 1.3 example.org, not decrypted: keys_missing", index.rows[1].tls());
    EXPECT_EQ("", index.tls_link_of(index.rows[1]));
    EXPECT_EQ("TLS 1.3 example.org, no key log", index.rows[2].tls());
    EXPECT_EQ("", index.rows[3].tls());
    ASSERT_EQ(1u, index.objects.size());
    EXPECT_TRUE(index.objects[0].linked);
    EXPECT_EQ("./f1-TLS-HTTP-1", index.link_in(index.objects[0].directory, index.objects[0].file_name()));
}

carved_object object_named(const char *role, const std::string &name) {
    carved_object object;
    object.role = role;
    object.file.name = name;
    object.file.opened = true;
    object.file.md5 = "d41d8cd98f00b204e9800998ecf8427e";
    return object;
}

// HTTP/2 objects join the table under their stream's request and status; a
// flow without HTTP/1 messages shows its first stream, one with them its
// first message; a body cut short makes the row damaged.
TEST(html_index, http2_streams_and_damaged_bodies) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record h2c = record_of_size(10, 1);
    h2c.http2.found = h2c.http2.server = true;
    h2c.http2.streams.resize(2);
    h2_stream_record &first = h2c.http2.streams[0];
    first.method = "GET";
    first.path = "/a";
    first.status = 200;
    first.decoding = body_decoding::complete;
    first.objects = {object_named("header", dir.file("f1-H2-1")),
                     object_named("decoded", dir.file("f1-H2-1-BODY-DECODED"))};
    h2_stream_record &reset = h2c.http2.streams[1];
    reset.method = "POST";
    reset.path = "/b";
    reset.outcome = h2_stream_outcome::reset;
    reset.objects = {object_named("header", dir.file("f1-H2-3")), object_named("body", dir.file("f1-H2-3-BODY"))};
    flow_record both = record_of_size(10, 2);
    both.http.carving.messages.resize(1);
    carved_message &m = both.http.carving.messages[0];
    m.head.is_request = true;
    m.head.method = "PRI";
    m.head.target = "*";
    m.body_damage = "gap";
    both.decrypted_http2 = h2c.http2;
    both.tls.seen = true;
    index.add(h2c);
    index.add(both);
    ASSERT_EQ(2u, index.rows.size());
    EXPECT_EQ("200 GET /a (+1)", index.rows[0].http());
    EXPECT_EQ(flow_outcome::open, index.rows[0].outcome);
    EXPECT_EQ("PRI *", index.rows[1].http());
    EXPECT_TRUE(index.rows[1].damaged);
    EXPECT_EQ(flow_outcome::cut, index.rows[1].outcome);
    ASSERT_EQ(8u, index.objects.size());
    const html_index::object_row &decoded = index.objects[1];
    EXPECT_EQ("f1-H2-1-BODY-DECODED", decoded.file_name());
    EXPECT_EQ("GET /a", decoded.request());
    EXPECT_EQ(200u, decoded.status);
    EXPECT_STREQ("complete", decoded.decoding);
    EXPECT_STREQ("complete", index.objects[2].outcome);  // the head of a reset stream
    EXPECT_STREQ("reset", index.objects[3].outcome);
    EXPECT_EQ("./f1-H2-3-BODY", index.link_in(index.objects[3].directory, index.objects[3].file_name()));
    EXPECT_EQ(4u, index.objects_of_role("header"));
}

// An object's row names what identifies it: its type as found, the name
// it was served under, its host and digests; -AH's files say what they hold.
TEST(html_index, object_rows_carry_what_identifies_them) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record record = record_of_size(10, 1);
    record.http.carving.messages.resize(1);
    carved_message &m = record.http.carving.messages[0];
    m.head.status = 200;
    m.paired = true;
    m.request.method = "GET";
    m.request.target = "/files/report.pdf?x=1";
    m.url.domain = "files.example";
    carved_object body = object_named("body", dir.file("f1-HTTP-1-BODY"));
    body.file.len = 1234;
    body.file.sha1 = std::string(40, 'a');
    body.file.sha256 = std::string(64, 'b');
    body.file.type.mime_type = "application/pdf";
    body.file.served_name = "report.pdf";
    m.objects = {body};
    object_entry head, whole, gunzipped;
    head.name = dir.file("f1-HTTP");
    whole.name = dir.file("f1-HTTPBODY");
    gunzipped.name = dir.file("f1-HTTPBODY-GZIP");
    for (object_entry *e : {&head, &whole, &gunzipped}) e->opened = true;
    index.write(split_part{{head, whole, gunzipped}});
    index.add(record);
    ASSERT_EQ(4u, index.objects.size());
    const html_index::object_row &row = index.objects[3];
    EXPECT_EQ("f1-HTTP-1-BODY", row.file_name());
    EXPECT_EQ("application/pdf", row.text(html_index::object_mime_type_text));
    EXPECT_EQ("report.pdf", row.text(html_index::object_served_name_text));
    EXPECT_EQ("files.example", row.text(html_index::object_host_text));
    EXPECT_EQ("GET /files/report.pdf?x=1", row.request());
    EXPECT_EQ(std::string(40, 'a'), row.text(html_index::object_sha1_text));
    EXPECT_EQ(std::string(64, 'b'), row.text(html_index::object_sha256_text));
    EXPECT_EQ("", row.text(html_index::object_yara_text));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", row.md5);
    EXPECT_EQ(1234u, row.size);
    EXPECT_EQ(200u, row.status);
    EXPECT_STREQ("", row.holds);
    EXPECT_STREQ("the first response's header", index.objects[0].holds);
    EXPECT_STREQ("every byte after the first response's header, as captured", index.objects[1].holds);
    EXPECT_STREQ("the first response's body, gunzipped", index.objects[2].holds);
    std::string error;
    ASSERT_TRUE(index.write(html_run_summary(), &error)) << error;
    const std::string page = read_file(dir.file("index.html"));
    EXPECT_NE(std::string::npos,
              page.find("\"split: every byte after the first response\\u0027s header, as captured\""));
    EXPECT_NE(std::string::npos, page.find("\"body\",\"application/pdf\",\"report.pdf\",\"files.example\","));
}

// A row is marked damaged, and counted, when its bytes are not all that was
// sent: a flow with a hole, an object the capture cut or that could not be
// written; not a stream the peer reset.
TEST(html_index, damaged_flows_and_objects_are_marked_and_counted) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    flow_record holed = record_of_size(10, 1);
    holed.coverage.holes = 1;
    holed.coverage.hole_bytes = 100;
    holed.facts.fin_seen = true;
    flow_record h2 = record_of_size(10, 2);
    h2.http2.found = h2.http2.server = true;
    h2.http2.streams.resize(3);
    const h2_stream_outcome outcomes[] = {h2_stream_outcome::gap, h2_stream_outcome::reset,
                                          h2_stream_outcome::complete};
    for (size_t i = 0; i < 3; i++) {
        h2.http2.streams[i].outcome = outcomes[i];
        h2.http2.streams[i].objects = {object_named("body", dir.file("f2-H2-" + std::to_string(i) + "-BODY"))};
    }
    h2.http2.streams[2].objects[0].file.error = 28;  // ENOSPC
    flow_record whole = record_of_size(10, 3);
    for (const flow_record *r : {&holed, &h2, &whole}) index.add(*r);
    ASSERT_EQ(3u, index.rows.size());
    EXPECT_EQ(flow_outcome::damaged, index.rows[0].outcome);
    EXPECT_TRUE(index.rows[0].damaged);
    EXPECT_TRUE(index.rows[1].damaged);
    EXPECT_FALSE(index.rows[2].damaged);
    EXPECT_EQ(2u, index.damaged_flows);
    ASSERT_EQ(3u, index.objects.size());
    EXPECT_TRUE(index.objects[0].damaged);
    EXPECT_STREQ("gap", index.objects[0].outcome);
    EXPECT_FALSE(index.objects[1].damaged);
    EXPECT_STREQ("reset", index.objects[1].outcome);
    EXPECT_TRUE(index.objects[2].damaged);
    EXPECT_STREQ("write failed", index.objects[2].outcome);
    EXPECT_EQ(2u, index.damaged_objects);
    std::string error;
    ASSERT_TRUE(index.write(html_run_summary(), &error)) << error;
    const std::string page = read_file(dir.file("index.html"));
    for (const char *item : {"<li>flows: 3</li>", "<li>damaged flows: 2</li>", "<li>carved objects: 3: body 3</li>",
                             "<li>damaged objects: 2</li>"})
        EXPECT_NE(std::string::npos, page.find(item)) << item;
}

// The title and the summary name every input, hostile names escaped.
TEST(html_index, the_title_names_every_input) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    html_run_summary summary;
    summary.inputs = {"a.pcap", "b.pcap", "<c>.pcap", "eth0"};
    std::string error;
    ASSERT_TRUE(index.write(summary, &error)) << error;
    const std::string page = read_file(dir.file("index.html"));
    EXPECT_NE(std::string::npos, page.find("<title>brisand: a.pcap, b.pcap, &lt;c&gt;.pcap, eth0</title>"));
    EXPECT_NE(std::string::npos, page.find("<li>inputs: a.pcap, b.pcap, &lt;c&gt;.pcap, eth0</li>"));
}

// Only a stream whose body the capture lost cuts the flow; a reset is the
// peer's choice and a capped body the bounds'.
TEST(html_index, http2_streams_lost_by_the_capture_cut_the_flow) {
    struct case_of_stream {
        h2_stream_outcome outcome;
        bool hpack_desync;
        flow_outcome expected;
    };
    const case_of_stream cases[] = {
        {h2_stream_outcome::complete, false, flow_outcome::open},
        {h2_stream_outcome::reset, false, flow_outcome::open},
        {h2_stream_outcome::capped, false, flow_outcome::open},
        {h2_stream_outcome::truncated, false, flow_outcome::cut},
        {h2_stream_outcome::gap, false, flow_outcome::cut},
        {h2_stream_outcome::complete, true, flow_outcome::cut},
    };
    for (const case_of_stream &c : cases) {
        scratch_dir dir;
        html_index index(dir.file("index.html"));
        flow_record record = record_of_size(10, 1);
        h2_carving &h2 = c.hpack_desync ? record.decrypted_http2 : record.http2;
        record.tls.seen = c.hpack_desync;  // the decrypted stream's carving is the TLS part's
        h2.found = true;
        h2.hpack_desync = c.hpack_desync;
        h2.streams.resize(1);
        h2.streams[0].outcome = c.outcome;
        index.add(record);
        ASSERT_EQ(1u, index.rows.size());
        const char *name = h2_stream_outcome_name(c.outcome);
        EXPECT_EQ(c.expected, index.rows[0].outcome) << name << (c.hpack_desync ? " after hpack_desync" : "");
        EXPECT_EQ(c.expected, outcome_of(record)) << name;
    }
}

// The links made a directory at a time are those made whole.
TEST(html_index, links_are_those_to_each_whole_path) {
    scratch_dir dir;
    html_index index(dir.file("index.html"));
    const std::string names[] = {dir.file("a"), dir.file("b:c d"),    dir.file("sub/e"), "/elsewhere/f", "g",
                                 "../h",        dir.file("sub/../i"), dir.file("..")};
    uint16_t port = 1;
    for (const std::string &name : names) {
        flow_record record = record_of_size(1, port++);
        record.filename = name;
        index.add(record);
    }
    std::string page_dir = absolute_path(dir.file("index.html"));
    page_dir.resize(page_dir.rfind('/'));
    ASSERT_EQ(std::size(names), index.rows.size());
    for (size_t i = 0; i < std::size(names); i++)
        EXPECT_EQ(relative_link(page_dir, absolute_path(names[i])), index.link_of(index.rows[i])) << names[i];
    index.make_directory_links();  // as the page is written: a link per directory, made once
    for (size_t i = 0; i < std::size(names); i++)
        EXPECT_EQ(relative_link(page_dir, absolute_path(names[i])), index.link_of(index.rows[i])) << names[i];
}

// A write that fails while the page goes out, the first or a later one,
// fails the page with its reason, and the file holds no more than fit.
TEST(html_index, a_page_cut_short_by_a_failed_write_says_why) {
    for (rlim_t limit_bytes : {rlim_t(1000), rlim_t(3) << 20}) {
        scratch_dir dir;
        html_index index(dir.file("index.html"));
        for (uint16_t port = 1; port <= 20000; port++) index.add(record_of_size(port, port));
        std::string error;
        ASSERT_TRUE(index.open(&error)) << error;
        struct rlimit before {};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
        struct rlimit limited = before;
        limited.rlim_cur = limit_bytes;
        void (*disposition)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
        html_run_summary summary;
        const bool written = index.write(summary, &error);
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, disposition);
        EXPECT_FALSE(written) << limit_bytes;
        EXPECT_EQ(dir.file("index.html") + ": write failed: File too large", error);
        EXPECT_EQ(limit_bytes, read_file(dir.file("index.html")).size());
    }
}

TEST(html_index, a_page_that_cannot_be_written_says_why) {
    scratch_dir dir;
    html_index index(dir.file("missing/index.html"));
    std::string error;
    EXPECT_FALSE(index.open(&error));
    EXPECT_EQ(dir.file("missing/index.html") + ": No such file or directory", error);
}

}  // namespace
