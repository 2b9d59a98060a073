// What the TLS stage removes of an earlier run, and which flows' ends it
// makes read other flows.
#include "tls/tls_extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flow/tcpdemux.h"
#include "flow/tcpip.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

TEST(remove_stale_tls_files, removes_this_flows_streams_and_never_follows_links) {
    scratch_dir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep"));
    for (const char *name : {"f-TLS", "g-TLS", "f-TLSX", "f"}) ASSERT_TRUE(write_file(dir.file(name), "stale"));
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("f-TLS-EARLY").c_str()));
    // Named relative to the directory opened at the start, which has since
    // been renamed: the names resolve in it all the same.
    output_directory directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), false, &error)) << error;
    const std::string moved = dir.path() + "-moved";
    ASSERT_EQ(0, rename(dir.path().c_str(), moved.c_str()));
    remove_stale_tls_files(directory, path_in_directory(dir.path(), "f"));
    ASSERT_EQ(0, rename(moved.c_str(), dir.path().c_str()));
    EXPECT_EQ((std::vector<std::string>{"f", "f-TLSX", "g-TLS", "victim"}), list_dir(dir.path()));
    EXPECT_EQ("keep", read_file(victim));
    EXPECT_EQ(dir.file("f") + "-TLS", tls_plaintext_name(dir.file("f")));
}

// A flow whose first bytes are a TLS hello reads its other direction at
// its end; any other start, or none, does not; a start that was not kept
// might be one.
TEST(tls_extraction, ends_that_read_the_other_direction) {
    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    tls_extraction stage(demux.ring, demux.flow_map, nullptr);
    const uint8_t hello[] = {22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3};
    const uint8_t http[] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
    struct {
        const uint8_t *start;
        size_t len;
        bool image_lost;
        bool expected;
    } cases[] = {
        {hello, sizeof hello, false, true},
        {http, sizeof http, false, false},
        {nullptr, 0, false, false},
        {nullptr, 100, true, true},
    };
    flow_addr key(ipaddr(), ipaddr(), 1, 2, family_ipv4);
    flow f(key, flow::NO_VLAN, capture_time{}, capture_time{}, 0, 0);
    for (auto &c : cases) {
        flow_output out;
        out.file_extent = c.len;
        out.head_image_lost = c.image_lost;
        if (c.start) {
            out.head_image.reset(new uint8_t[flow_output::head_image_bytes]());
            memcpy(out.head_image.get(), c.start, c.len);
        }
        EXPECT_EQ(stage.end_touches_other_flows(ended_flow{f, out, false}), c.expected) << c.len;
    }
}

}  // namespace
