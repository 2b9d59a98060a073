// HTTP/2 at a flow's end: the streams of the flow's direction, read with
// its other direction's frames.
#include "http2/http2_extraction.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

struct http2_pairing : stage_pairing {
    bool paired = false;  // the flow may be HTTP/2: its other direction was taken
    paired_end end;
};

class http2_end_stage : public flow_end_stage {
public:
    explicit http2_end_stage(http2_extraction *http2_) : http2(http2_) {}

    bool touches_other_flows(const ended_flow &flow) const override {
        return http2 && http2->end_touches_other_flows(flow);
    }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool) override {
        if (!http2) return nullptr;
        std::unique_ptr<http2_pairing> pairing(new http2_pairing);
        pairing->paired = http2->end_touches_other_flows(flow);
        if (pairing->paired) pairing->end = http2->prepare_pairing(flow);
        return pairing;
    }
    void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) override {
        flow_record &record = parts.made;
        const http2_pairing *taken = static_cast<const http2_pairing *>(pairing);
        h2_stream_sink sink = parts.streams_sink();
        if (http2 && taken && taken->paired) record.http2 = http2->extract_paired(flow, taken->end, sink);
        else if (http2 && !taken) record.http2 = http2->extract(flow, sink);
        parts.send_streams();
        parts.send(record.http2, [](record_in_writing &s, const h2_carving &part) {
            set_part(s.record->http2, part);
            s.write(h2_part{s.record->http2});
        });
    }

private:
    http2_extraction *http2;  // null when not asked for
};

}  // namespace

std::unique_ptr<flow_end_stage> make_http2_end_stage(http2_extraction *http2) {
    return std::unique_ptr<flow_end_stage>(new http2_end_stage(http2));
}
