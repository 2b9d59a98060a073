// The HTML index's values: outcomes by the record's facts, and a run of
// more flows than the table shows kept within bounds, its largest and
// damaged flows still there.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "report/html_index.h"
#include "test_util.h"

namespace {

flow_record record_of_size(uint64_t size, uint16_t port) {
    flow_record record;
    uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    record.facts = flow(flow_addr(ipaddr::from_ipv4_bytes(a), ipaddr::from_ipv4_bytes(b), port, 80, family_ipv4),
                        flow::NO_VLAN, timeval{1000, 0}, timeval{1000 + port % 100, 0}, 0, 0);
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
    EXPECT_NE(std::string::npos, page.find(std::to_string(total - html_index::bounded_table_rows) +
                                           " more are in the reports"));
    EXPECT_LT(page.size(), size_t(5) << 20);
}

TEST(html_index, a_page_that_cannot_be_written_says_why) {
    scratch_dir dir;
    html_index index(dir.file("missing/index.html"));
    std::string error;
    EXPECT_FALSE(index.open(&error));
    EXPECT_EQ(dir.file("missing/index.html") + ": No such file or directory", error);
}

}  // namespace
