// HTTP/1 at a flow's end: the objects of the flow's file, each handed to
// the reports as it is carved, then the carving's summary.
#include <atomic>

#include "http/http_extraction.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

struct http1_pairing : stage_pairing {
    paired_end end;
};

class http1_end_stage : public flow_end_stage {
public:
    explicit http1_end_stage(http_extraction *http_) : http(http_) {}

    bool touches_other_flows(const ended_flow &flow) const override {
        return http && http->end_touches_other_flows(flow);
    }
    bool carves_on_writers() const override { return http != nullptr; }
    void queued(const ended_flow &flow) override {
        if (http) http->end_queued(flow);
    }
    // A flow whose end could have waited for its writes tells its other
    // direction of its end as such a flow always has, and its own verdict
    // is told to none.
    std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool paired) override {
        if (!http) return nullptr;
        std::unique_ptr<http1_pairing> pairing(new http1_pairing);
        if (paired) {
            pairing->end = http->prepare_pairing(flow);
        } else {
            http->end_queued(flow);
            pairing->end.own = std::make_shared<std::atomic<end_verdict>>(end_verdict::unknown);
        }
        return pairing;
    }
    void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) override {
        flow_record &record = parts.made;
        http_object_sink sink = parts.entries_sink();
        if (http && pairing)
            record.http = http->extract_paired(flow, static_cast<const http1_pairing *>(pairing)->end, &sink);
        else if (http) record.http = http->extract(flow, &sink);
        parts.send(record.http, [](record_in_writing &s, const flow_objects &part) {
            set_part(s.record->http, part);
            s.write(carving_part{s.record->http.carving});
        });
    }

private:
    http_extraction *http;  // null when not asked for
};

}  // namespace

std::unique_ptr<flow_end_stage> make_http1_end_stage(http_extraction *http) {
    return std::unique_ptr<flow_end_stage>(new http1_end_stage(http));
}
