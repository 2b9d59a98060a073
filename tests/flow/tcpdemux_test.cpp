// The flow table and the ring of open files: lookup and removal, the
// descriptor budget, reopening without truncation, recovery when the
// process runs out of descriptors, and the set of created files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/md5.h"
#include "flow_end_wiring.h"
#include "report/xml.h"
#include "tcp_feed.h"

namespace {

class demux_table : public ::testing::Test, public demux_fixture {};

TEST_F(demux_table, lookup_and_removal_of_absent_keys_do_nothing) {
    tcp_conversation c(demux, 41000);
    EXPECT_EQ(demux.find_tcpip(c.client_key()), nullptr);
    demux.remove_flow(c.client_key());
    EXPECT_TRUE(demux.flow_map.empty());
}

// Three connections whose segments interleave, each direction written in
// many pieces, so a small ring closes and reopens files all the time.
static void interleave_three_flows(tcpdemux &demux, std::vector<std::string> *files, std::vector<std::string> *expected,
                                   size_t *most_open) {
    std::vector<tcp_conversation> flows;
    for (uint16_t port : {41001, 41002, 41003}) flows.emplace_back(demux, port);
    expected->assign(flows.size(), "");
    *most_open = 0;
    for (int round = 0; round < 20; round++) {
        for (size_t i = 0; i < flows.size(); i++) {
            std::string piece = "flow" + std::to_string(i) + ":" + std::to_string(round) + ";";
            flows[i].client_sends(uint32_t(100 + (*expected)[i].size()), TH_ACK, piece);
            (*expected)[i] += piece;
            *most_open = std::max(*most_open, demux.ring.open_count());
        }
    }
    // A retransmission into a file that was closed since.
    flows[0].client_sends(100, TH_ACK, "FLOW");
    (*expected)[0].replace(0, 4, "FLOW");
    files->clear();
    for (const tcp_conversation &c : flows) files->push_back(c.client_file());
}

TEST_F(demux_table, a_ring_of_two_gives_the_same_files_as_an_unlimited_one) {
    demux.max_desired_fds = 7;
    demux.ring.max_fds = demux.get_max_fds() - 5;
    ASSERT_EQ(demux.ring.max_fds, 2u);
    std::vector<std::string> files, expected;
    size_t most_open = 0;
    interleave_three_flows(demux, &files, &expected, &most_open);
    EXPECT_EQ(most_open, 2u);

    demux_fixture unlimited;
    ASSERT_GE(unlimited.demux.ring.max_fds, 3u);
    std::vector<std::string> unlimited_files, unlimited_expected;
    size_t unlimited_most_open = 0;
    interleave_three_flows(unlimited.demux, &unlimited_files, &unlimited_expected, &unlimited_most_open);
    EXPECT_EQ(unlimited_most_open, 3u);

    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(read_file(files[i]), expected[i]) << files[i];
        EXPECT_EQ(read_file(files[i]), read_file(unlimited_files[i])) << files[i];
    }
}

TEST_F(demux_table, the_earliest_created_open_file_is_closed_first) {
    demux.ring.max_fds = 2;
    tcp_conversation a(demux, 41010), b(demux, 41011), c(demux, 41012);
    a.client_sends(1, TH_ACK, "a");
    b.client_sends(1, TH_ACK, "b");
    a.client_sends(2, TH_ACK, "a");  // written last, but still the oldest
    c.client_sends(1, TH_ACK, "c");
    EXPECT_LT(a.client_flow()->out().file.fd, 0);
    EXPECT_GE(b.client_flow()->out().file.fd, 0);
    EXPECT_GE(c.client_flow()->out().file.fd, 0);
    EXPECT_EQ(demux.ring.open_count(), 2u);
    EXPECT_FALSE(demux.ring.is_open(a.client_flow()->out().file));
}

TEST_F(demux_table, reopening_continues_the_file_without_truncating_it) {
    tcp_conversation c(demux, 41020);
    c.client_sends(1, TH_ACK, "first ");
    demux.close_all();
    EXPECT_EQ(demux.ring.open_count(), 0u);
    ASSERT_NE(c.client_flow(), nullptr);
    EXPECT_TRUE(c.client_flow()->out().file.created);
    debug_level = 5;
    testing::internal::CaptureStderr();
    c.client_sends(7, TH_ACK, "second");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.client_file() + ": re-opening output file\n"),
              std::string::npos);
    EXPECT_EQ(read_file(c.client_file()), "first second");
    EXPECT_EQ(c.client_flow()->out().out_of_order_count, 1u);  // positioned after the reopen
    EXPECT_TRUE(c.client_flow()->open_file());                 // already open: harmless
    EXPECT_EQ(demux.ring.open_count(), 1u);
}

TEST_F(demux_table, a_file_that_cannot_be_opened_loses_only_the_segment_at_hand) {
    demux.output_directory = dir.file("later");
    tcp_conversation c(demux, 41030);
    testing::internal::CaptureStderr();
    c.client_sends(1, TH_ACK, "lost");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.client_file() + ": No such file or directory\n"), std::string::npos) << err;
    EXPECT_NE(err.find("unable to open TCP file " + c.client_file() + "\n"), std::string::npos) << err;
    tcpip *tcp = c.client_flow();
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(demux.ring.open_count(), 0u);
    EXPECT_FALSE(tcp->out().file.created);
    EXPECT_EQ(tcp->out().bytes_processed, 0u);

    ASSERT_EQ(mkdir(demux.output_directory.c_str(), 0755), 0);
    c.client_sends(5, TH_ACK, "kept");
    EXPECT_EQ(read_file(c.client_file()), std::string(4, '\0') + "kept");
}

// Fills the descriptor table's gaps and lowers the limit so that exactly
// `count` more descriptors can be opened; only for forked children.
static void leave_free_descriptors(int count) {
    int highest = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || fd > highest) {
            if (fd >= 0) close(fd);
            break;
        }
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = rlim_t(highest + 1 + count);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs in a child: four flows with room for two files, written twice round.
static int write_four_flows_with_two_descriptors() {
    debug_level_guard level(debug_level);
    debug_level = 5;
    demux_fixture f;
    f.demux.ring.max_fds = 1000;  // the ring believes there is room
    leave_free_descriptors(2);
    std::vector<tcp_conversation> flows;
    for (uint16_t port = 41040; port < 41044; port++) flows.emplace_back(f.demux, port);
    for (tcp_conversation &c : flows) c.client_sends(1, TH_ACK, "one;");
    for (tcp_conversation &c : flows) c.client_sends(5, TH_ACK, "two");
    if (f.demux.ring.open_count() != 2) return 3;
    if (f.demux.ring.max_fds != 2 || f.demux.ring.descriptor_shortages() != 1) return 4;
    f.demux.close_all();  // reading the files back needs descriptors too
    for (tcp_conversation &c : flows) {
        if (read_file(c.client_file()) != "one;two") {
            fprintf(stderr, "wrong content in %s\n", c.client_file().c_str());
            return 2;
        }
    }
    return 0;
}

// The budget comes down once, to the two files open when the system ran
// out, and from then on the ring closes a file before each open instead of
// paying a failed open for every new one.
TEST(flow_table_death, running_out_of_descriptors_lowers_the_budget_once) {
    EXPECT_EXIT(exit(write_four_flows_with_two_descriptors()), ::testing::ExitedWithCode(0),
                "too many open files -- contracting FD ring to 2\n");
}

static int open_with_no_descriptor_left() {
    debug_level_guard level(debug_level);
    debug_level = 2;
    demux_fixture f;
    tcp_conversation c(f.demux, 41050);
    leave_free_descriptors(1);
    c.client_sends(1, TH_ACK, "x");  // takes the last descriptor
    int fd = f.demux.ring.retrying_open(f.dir.file("object").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || f.demux.ring.open_count() != 0) return 2;  // the ring gave its file up
    int second = f.demux.ring.retrying_open(f.dir.file("object2").c_str(), O_WRONLY | O_CREAT, 0644);
    int second_error = errno;
    FILE *stream = f.demux.ring.retrying_fopen(f.dir.file("stream").c_str(), "wb");
    close(fd);                                             // the scratch directory's removal needs one
    if (second != -1 || second_error != EMFILE) return 3;  // nothing left to close
    return stream == nullptr ? 0 : 4;
}

TEST(flow_table_death, an_open_fails_once_the_ring_is_empty) {
    EXPECT_EXIT(exit(open_with_no_descriptor_left()), ::testing::ExitedWithCode(0),
                "retrying_open ::open failed with errno=24 \\(Too many open files\\)");
}

static int budget_from_the_platform() {
    debug_level_guard level(debug_level);
    debug_level = 10;
    struct rlimit limit = {100, 300};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    if (demux.get_max_fds() != 300 || demux.ring.max_fds != 295) return 3;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != 300) return 4;  // the soft limit was raised
    limit = {3, 3};
    setrlimit(RLIMIT_NOFILE, &limit);
    return demux.get_max_fds() == 7 ? 0 : 5;  // still a ring of 2
}

TEST(flow_table_death, the_budget_is_the_raised_descriptor_limit) {
    // _exit: with no descriptor left, a leak checker at exit could not work.
    EXPECT_EXIT(_exit(budget_from_the_platform()), ::testing::ExitedWithCode(0),
                "found max FDs to be 300 using getrlimit");
}

TEST_F(demux_table, the_budget_asked_for_overrides_the_platform) {
    debug_level = 10;
    demux.max_desired_fds = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(demux.get_max_fds(), 9u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("using only 9 FDs"), std::string::npos);
}

static std::vector<std::string> record_filenames(const std::string &report) {
    std::vector<std::string> names;
    std::regex filename("<filename>([^<]*)</filename>");
    for (std::sregex_iterator it(report.begin(), report.end(), filename), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST_F(demux_table, remaining_flows_are_destroyed_once_each_in_creation_order) {
    xml report(dir.file("report.xml"), false);
    flow_end_steps ends(demux, &report);
    demux.output_directory = dir.file("flows");
    ASSERT_EQ(mkdir(demux.output_directory.c_str(), 0755), 0);
    std::vector<std::string> created;
    for (uint16_t port = 42000; port < 42040; port++) {
        tcp_conversation c(demux, uint16_t(port * 7 % 1000 + 43000));
        c.client_sends(1, TH_ACK, "x");
        created.push_back(c.client_file());
    }
    // The table's own order follows this run's random hash key.
    demux.close_all();
    demux.flow_map_clear();
    EXPECT_TRUE(demux.flow_map.empty());
    EXPECT_EQ(demux.ring.open_count(), 0u);
    ASSERT_TRUE(report.close());
    EXPECT_EQ(record_filenames(read_file(dir.file("report.xml"))), created);
}

// Each end is stamped with the segment at which it falls, why, and the
// flow's own first and latest segments: what places it among a single
// run's ends when shards are merged.
TEST_F(demux_table, ends_carry_their_place_in_the_order_of_ends) {
    struct stamp {
        uint16_t sport;
        end_cause cause;
        uint64_t end_segment, first_segment, last_segment;
    };
    std::vector<stamp> stamps;
    demux.ends.handler.ended = [&](const ended_flow &ended) {
        const flow &f = ended.facts;
        stamps.push_back({f.sport, f.ended_by, f.end_segment, f.first_segment, f.last_segment});
    };
    demux.settings.idle_timeout_seconds = 3;
    tcp_conversation idle(demux, 41000), closed(demux, 41001), open(demux, 41002);
    idle.client_sends(1, TH_ACK, "a");  // segment 1
    closed.ts = open.ts = {1001, 0};
    closed.client_sends(1, TH_ACK, "b");  // 2
    open.client_sends(1, TH_ACK, "c");    // 3
    closed.ts = {1004, 0};
    closed.client_sends(2, TH_ACK | TH_FIN, "d");  // 4: idle's end, then closed's FIN
    demux.flow_map_clear();
    ASSERT_EQ(3u, stamps.size());
    const stamp expected[] = {{41000, end_cause::idle, 4, 1, 1},
                              {41001, end_cause::segment, 4, 2, 4},
                              {41002, end_cause::end_of_run, 4, 3, 3}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(expected[i].sport, stamps[i].sport) << i;
        EXPECT_EQ(expected[i].cause, stamps[i].cause) << i;
        EXPECT_EQ(expected[i].end_segment, stamps[i].end_segment) << i;
        EXPECT_EQ(expected[i].first_segment, stamps[i].first_segment) << i;
        EXPECT_EQ(expected[i].last_segment, stamps[i].last_segment) << i;
    }
}

TEST_F(demux_table, clearing_without_closing_first_leaves_no_ring_member_behind) {
    tcp_conversation a(demux, 41060), b(demux, 41061);
    a.client_sends(1, TH_ACK, "a");
    b.client_sends(1, TH_ACK, "b");
    demux.flow_map_clear();
    EXPECT_EQ(demux.ring.open_count(), 0u);
    EXPECT_EQ(read_file(a.client_file()), "a");
    EXPECT_EQ(read_file(b.client_file()), "b");
}

TEST(hash64_set, holds_exactly_what_was_inserted_across_growth) {
    hash64_set set;
    EXPECT_FALSE(set.contains(0));
    EXPECT_FALSE(set.contains(1));
    set.insert(0);
    set.insert(0);
    EXPECT_TRUE(set.contains(0));
    EXPECT_EQ(set.size(), 1u);
    const uint64_t step = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 1; i <= 100000; i++) set.insert(i * step);
    for (uint64_t i = 1; i <= 100000; i++) set.insert(i * step);  // again: no duplicates
    EXPECT_EQ(set.size(), 100001u);
    size_t found = 0, strangers = 0;
    for (uint64_t i = 1; i <= 100000; i++) {
        found += set.contains(i * step);
        strangers += set.contains(i * step + 1);
    }
    EXPECT_EQ(found, 100000u);
    EXPECT_EQ(strangers, 0u);
}

// Erasing from the middle of probe runs (a small table, crowded keys)
// leaves every other member findable, and an erased one can come back.
TEST(hash64_set, erasing_keeps_the_others_findable) {
    for (uint64_t members : {3u, 50u, 5000u}) {
        SCOPED_TRACE(members);
        hash64_set set;
        for (uint64_t i = 0; i < members; i++) set.insert(i * 7);  // 0 among them
        for (uint64_t i = 0; i < members; i += 3) set.erase(i * 7);
        set.erase(1);  // never a member
        size_t wrong = 0;
        for (uint64_t i = 0; i < members; i++) wrong += set.contains(i * 7) != (i % 3 != 0);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(set.size(), members - (members + 2) / 3);
        for (uint64_t i = 0; i < members; i += 3) set.insert(i * 7);
        EXPECT_EQ(set.size(), members);
        for (uint64_t i = 0; i < members; i++) wrong += !set.contains(i * 7);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(file_identity, every_field_of_the_key_the_vlan_and_the_count_tell_files_apart) {
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    const flow_addr base(ipv4_address(10, 0, 0, 1), ipv4_address(10, 0, 0, 2), 1234, 80, family_ipv4);
    std::vector<flow_addr> keys(8, base);
    keys[1].src = ipv4_address(10, 0, 0, 3);
    keys[2].dst = ipv4_address(10, 0, 0, 3);
    keys[3].sport = 1235;
    keys[4].dport = 81;
    keys[5].family = family_ipv6;
    keys[6].src = ipaddr(v6);
    keys[6].family = keys[7].family = family_ipv6;
    v6[5] = 1;  // a byte the flow table's own hash leaves out
    keys[7].src = ipaddr(v6);
    std::set<uint64_t> identities;
    for (const flow_addr &key : keys) identities.insert(file_identity(key, -1, 0));
    identities.insert(file_identity(base, 0, 0));
    identities.insert(file_identity(base, -1, 1));
    EXPECT_EQ(identities.size(), keys.size() + 2);
    EXPECT_EQ(file_identity(base, 5, 3), file_identity(base, 5, 3));
}

TEST_F(demux_table, the_next_free_connection_skips_numbers_whose_files_exist) {
    tcp_conversation c(demux, 41070);
    const flow_addr key = c.client_key();
    EXPECT_EQ(demux.next_free_connection(key, flow::NO_VLAN, 0), 0u);
    demux.ring.created_files.insert(file_identity(key, flow::NO_VLAN, 0));
    demux.ring.created_files.insert(file_identity(key, flow::NO_VLAN, 1));
    demux.ring.created_files.insert(file_identity(key, flow::NO_VLAN, 3));
    EXPECT_EQ(demux.next_free_connection(key, flow::NO_VLAN, 0), 2u);
    EXPECT_EQ(demux.next_free_connection(key, flow::NO_VLAN, 3), 4u);
    EXPECT_EQ(demux.next_free_connection(key, 7, 0), 0u);
}

// Many short connections on one key: each takes the next number, and one
// that left a gap behind still gets a number that is free.
TEST_F(demux_table, many_connections_on_one_key_are_numbered_in_turn) {
    tcp_conversation c(demux, 41071);
    for (uint32_t i = 0; i < 3000; i++) c.client_sends(1000, TH_ACK | TH_FIN, "x");
    EXPECT_EQ(demux.flow_counter, 3000u);
    EXPECT_TRUE(file_exists(c.client_file(2999)));
    EXPECT_FALSE(file_exists(c.client_file(3000)));
    const flow_addr key = c.client_key();
    EXPECT_EQ(demux.next_free_connection(key, flow::NO_VLAN, 0), 3000u);
    demux.ring.created_files.insert(file_identity(key, flow::NO_VLAN, 3001));
    for (uint64_t from : {0u, 2000u, 3000u, 3001u}) {
        uint64_t n = demux.next_free_connection(key, flow::NO_VLAN, from);
        EXPECT_GE(n, from);
        EXPECT_FALSE(demux.ring.created_files.contains(file_identity(key, flow::NO_VLAN, n)));
    }
}

}  // namespace
