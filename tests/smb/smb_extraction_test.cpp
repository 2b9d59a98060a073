// The SMB stage at flow ends, wired as a run wires it: whichever direction
// ends first, each direction's record gets its own files (the client's
// WRITEs, the server's READs), named from the other direction's messages;
// and a rerun's flow file takes the earlier run's objects with it.
#include "smb/smb_extraction.h"

#include <gtest/gtest.h>

#include "flow_end_wiring.h"
#include "output/output_directory.h"
#include "smb_test_messages.h"
#include "test_util.h"

using namespace smb_test;

namespace {

TEST(smb_extraction_test, whichever_direction_ends_first_each_record_gets_its_files) {
    enum order { client_first, server_first, at_run_end };
    for (order o : {client_first, server_first, at_run_end}) {
        SCOPED_TRACE(int(o));
        scratch_dir dir;
        wired_run run(dir.path(), http_carving_options());
        tcpdemux &demux = run.demux;
        const uint8_t client_address[4] = {10, 0, 0, 1}, server_address[4] = {10, 0, 0, 2};
        flow_addr up(ipaddr::from_ipv4_bytes(client_address), ipaddr::from_ipv4_bytes(server_address), 40000, 445,
                     family_ipv4);
        flow_addr down(up.dst, up.src, up.dport, up.sport, up.family);
        const std::string client = session({create_request(1, "read.txt")}) + session({read_request(2, 7, 0, 5)}) +
                                   session({create_request(3, "written.txt")}) +
                                   session({write_request(4, 8, 0, "typed")});
        const std::string server = session({create_response(1, 7, 5)}) + session({read_response(2, "hello")}) +
                                   session({create_response(3, 8, 0)});
        capture_time ts = {1, 0};
        tcpip *a = demux.create_tcpip(up, flow::NO_VLAN, 100, ts, 0);
        tcpip *b = demux.create_tcpip(down, flow::NO_VLAN, 500, ts, 0);
        a->store_packet(reinterpret_cast<const uint8_t *>(client.data()), uint32_t(client.size()), 100, 0);
        b->store_packet(reinterpret_cast<const uint8_t *>(server.data()), uint32_t(server.size()), 500, 0);
        const std::string client_flow = a->out().flow_pathname, server_flow = b->out().flow_pathname;
        if (o == client_first) demux.remove_flow(up);
        if (o != at_run_end) demux.remove_flow(down);
        run.finish();
        EXPECT_EQ("hello", read_file(server_flow + "-SMB-1"));
        EXPECT_EQ("typed", read_file(client_flow + "-SMB-1"));
        std::string text = read_file(dir.file("report.xml"));
        EXPECT_NE(std::string::npos, text.find("command='read' path='read.txt'"));
        EXPECT_NE(std::string::npos, text.find("command='write' path='written.txt'"));
        EXPECT_NE(std::string::npos, text.find("<smb_connection role='client'"));
        EXPECT_NE(std::string::npos, text.find("<smb_connection role='server'"));
    }
}

TEST(remove_stale_smb_objects_test, removes_this_flows_objects_in_turn_and_nothing_else) {
    scratch_dir dir;
    for (const char *name : {"f-SMB-1", "f-SMB-2", "f-SMB-3", "g-SMB-1", "f-SMBX"})
        ASSERT_TRUE(write_file(dir.file(name), "stale"));
    remove_stale_smb_objects(working_directory(), dir.file("f"));
    EXPECT_EQ((std::vector<std::string>{"f-SMBX", "g-SMB-1"}), list_dir(dir.path()));
}

}  // namespace
