// The end scheduler: every end made once, in the order of the ends,
// whichever way it goes (on a writer thread, at once, queued), with the
// queue of ended flows bounded and empty at the end of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/md5.h"
#include "flow/end_scheduler.h"
#include "flow_end_wiring.h"
#include "report/xml.h"
#include "tcp_feed.h"

namespace {

// With writer threads and no HTTP extraction, an ended flow waits for its
// writes in a queue of its own; the records still come in the order of the
// ends, each describing its complete file.
TEST(ending_flows, records_keep_the_order_of_the_ends_under_writer_threads) {
    demux_fixture f;
    f.demux.settings.md5 = true;
    f.demux.ring.start_writers(3);
    ASSERT_EQ(f.demux.ring.writers.threads(), 3u);
    const std::string report_path = f.dir.file("report.xml");
    xml report(report_path, false);
    flow_end_steps ends(f.demux, &report);
    std::vector<tcp_conversation> flows;
    for (uint16_t port = 43000; port < 43012; port++) flows.emplace_back(f.demux, port);
    const std::string piece(3000, 'x');
    for (int round = 0; round < 30; round++)
        for (tcp_conversation &c : flows) c.client_sends(uint32_t(1 + round * piece.size()), TH_ACK, piece);
    std::vector<std::string> end_order;
    for (size_t i = flows.size(); i-- > 0;) {  // the last made ends first
        flows[i].client_sends(uint32_t(1 + 30 * piece.size()), TH_ACK | TH_FIN, "end");
        end_order.push_back(flows[i].client_file());
    }
    EXPECT_LE(f.demux.ends.waiting(), end_scheduler::most_ending_flows);
    f.demux.flow_map_clear();
    EXPECT_EQ(f.demux.ends.waiting(), 0u);
    ASSERT_TRUE(report.close());

    const std::string text = read_file(report_path);
    size_t at = 0;
    for (const std::string &path : end_order) {
        size_t name = text.find("<filename>" + path + "</filename>", at);
        ASSERT_NE(name, std::string::npos) << path;
        const std::string contents = read_file(path);
        EXPECT_EQ(contents.size(), 30 * piece.size() + 3);
        const std::string digest =
            md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(contents.data()), contents.size()).hexdigest();
        size_t end = text.find("</fileobject>", name);
        EXPECT_NE(text.substr(name, end - name).find(digest), std::string::npos) << path;
        at = end;
    }
}

}  // namespace

namespace {

// An end handler that sends the flows of even client ports to a writer
// thread and leaves the others to be made on the reading thread, queued or
// at once, recording the order in which the ends are made.
struct mixed_ends {
    std::vector<uint16_t> made;    // client ports, in the order their ends ran
    std::vector<uint16_t> queued;  // told that they wait for their writes
    flow_end_handler handler() {
        flow_end_handler h;
        h.touches_other_flows = [](const ended_flow &flow) { return flow.facts.sport % 3 == 0; };
        h.queued = [this](const ended_flow &flow) { queued.push_back(flow.facts.sport); };
        h.ended = [this](const ended_flow &flow) { made.push_back(flow.facts.sport); };
        h.prepare_on_writer = [this](const ended_flow &flow) -> flow_end_handler::writer_work {
            if (flow.facts.sport % 2 != 0) return flow_end_handler::writer_work();
            const uint16_t port = flow.facts.sport;
            return [this, port](const ended_flow &, end_delivery *delivery) {
                if (delivery) delivery->post([this, port] { made.push_back(port); });
                else made.push_back(port);
            };
        };
        return h;
    }
};

TEST(end_scheduler, every_way_of_ending_keeps_the_order_of_the_ends) {
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        demux_fixture f;
        if (threads) f.demux.ring.start_writers(threads, true, true);
        mixed_ends log;
        f.demux.ends.handler = log.handler();
        std::vector<tcp_conversation> flows;
        for (uint16_t port = 44000; port < 44024; port++) flows.emplace_back(f.demux, port);
        for (tcp_conversation &c : flows) c.client_sends(1, TH_ACK, std::string(2000, 'y'));
        std::vector<uint16_t> end_order, fin_ended;
        for (size_t i = 0; i < flows.size(); i++) {  // half end by FIN
            if (i % 4 > 1) continue;
            flows[i].client_sends(2001, TH_ACK | TH_FIN);
            fin_ended.push_back(flows[i].client_port);
        }
        end_order = fin_ended;
        for (size_t i = 0; i < flows.size(); i++)  // the others at the run's end
            if (i % 4 > 1) end_order.push_back(flows[i].client_port);
        f.demux.flow_map_clear();
        EXPECT_EQ(f.demux.ends.waiting(), 0u);
        EXPECT_EQ(log.made, end_order);
        // Only a flow that ended by its FIN, made on the reading thread and
        // touching no other flow, waits in the queue, and only with threads
        // (-j 1 starts none).
        std::vector<uint16_t> may_wait;
        for (uint16_t port : fin_ended)
            if (f.demux.ring.writers.threads() > 0 && port % 2 != 0 && port % 3 != 0) may_wait.push_back(port);
        EXPECT_EQ(log.queued, may_wait);
    }
}

}  // namespace
