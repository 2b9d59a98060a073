// The stage interface as a new stage meets it: registered after the run's
// own, its facts reach the XML and JSON reports with no change to their
// writers, what it takes at the end in reading order reaches its work on a
// writer thread, and a stage that needs the reading thread keeps the end
// there.
#include "stages/flow_end_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/flow_end_steps.h"
#include "flow_end_wiring.h"
#include "report/json_lines.h"
#include "report/xml.h"
#include "stages/record_parts.h"
#include "tcp_feed.h"

namespace {

struct port_pairing : stage_pairing {
    uint16_t taken_for = 0;  // the flow's source port, as prepare() saw it
};

// A stage that gives the flow's source port and whether its work got what
// prepare() took, as facts; it may ask for the reading thread.
class port_stage : public flow_end_stage {
public:
    explicit port_stage(bool reading_thread_) : reading_thread(reading_thread_) {}
    bool touches_other_flows(const ended_flow &) const override { return false; }
    bool needs_reading_thread(const ended_flow &) const override { return reading_thread; }
    bool carves_on_writers() const override { return true; }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool) override {
        std::unique_ptr<port_pairing> taken(new port_pairing);
        taken->taken_for = flow.facts.sport;
        return taken;
    }
    void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) override {
        if (std::this_thread::get_id() != reading) off_reading_thread++;
        const port_pairing *taken = static_cast<const port_pairing *>(pairing);
        std::vector<message_fact> facts;
        facts.emplace_back("sport", message_fact::kind::number);
        facts.back().number = flow.facts.sport;
        facts.emplace_back("paired", message_fact::kind::flag);
        facts.back().flag = taken && taken->taken_for == flow.facts.sport;
        parts.send(facts, [](record_in_writing &s, const std::vector<message_fact> &f) {
            s.write(facts_part{"port_facts", f});
        });
    }
    const bool reading_thread;
    const std::thread::id reading = std::this_thread::get_id();
    std::atomic<unsigned> off_reading_thread{0};
};

// text with every dir in it taken out, so that two runs' reports compare.
std::string without(std::string text, const std::string &dir) {
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) text.erase(at, dir.size());
    return text;
}

struct stage_run {
    demux_fixture f;
    std::string xml_text, json_text;
    unsigned off_reading_thread = 0;

    // Two connections, one ended by FIN and one at the run's end.
    void run(unsigned threads, bool reading_thread) {
        if (threads) f.demux.ring.start_writers(threads, true, true);
        xml report(f.dir.file("report.xml"), false);
        report.push("fileobjects");
        json_lines json(f.dir.file("report.json"));
        flow_end_steps steps(f.demux, &report, http_carving_options());
        steps.set_reports(&json, nullptr, 0);
        port_stage *stage = new port_stage(reading_thread);
        steps.add_stage(std::unique_ptr<flow_end_stage>(stage));
        tcp_conversation one(f.demux, 45000), two(f.demux, 45001);
        one.client_sends(1, TH_ACK, "GET /a HTTP/1.1\r\n\r\n");
        two.client_sends(1, TH_ACK, "GET /b HTTP/1.1\r\n\r\n");
        one.client_sends(20, TH_ACK | TH_FIN);
        f.demux.flow_map_clear();
        off_reading_thread = stage->off_reading_thread;
        report.pop();
        EXPECT_TRUE(report.close());
        EXPECT_TRUE(json.close());
        xml_text = without(read_file(f.dir.file("report.xml")), f.dir.path());
        json_text = without(read_file(f.dir.file("report.json")), f.dir.path());
    }
};

TEST(flow_end_stage, a_registered_stage_reaches_every_report_whatever_the_threads) {
    std::string first_xml, first_json;
    for (unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads);
        stage_run r;
        r.run(threads, false);
        for (const char *port : {"45000", "45001"}) {
            EXPECT_NE(r.xml_text.find(std::string("<port_facts sport='") + port + "' paired='yes'/>"),
                      std::string::npos)
                << r.xml_text;
            EXPECT_NE(r.json_text.find(std::string("\"port_facts\":{\"sport\":") + port + ",\"paired\":true}"),
                      std::string::npos)
                << r.json_text;
        }
        if (threads) {
            EXPECT_EQ(r.off_reading_thread, 2u);  // both ends made on writers
            EXPECT_EQ(r.xml_text, first_xml);
            EXPECT_EQ(r.json_text, first_json);
        }
        first_xml = r.xml_text;
        first_json = r.json_text;
    }
}

TEST(flow_end_stage, a_stage_that_needs_the_reading_thread_keeps_every_end_there) {
    stage_run r;
    r.run(4, true);
    EXPECT_EQ(r.off_reading_thread, 0u);
    // Made at once, an end takes nothing beforehand.
    EXPECT_NE(r.xml_text.find("<port_facts sport='45000' paired='no'/>"), std::string::npos) << r.xml_text;
}

}  // namespace
