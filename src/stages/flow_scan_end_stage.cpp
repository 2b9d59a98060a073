// The run's hash lists and YARA rules on a flow's own file at its end
// (--hash-list, --yara): on the writer thread that makes the end, as the
// flow's objects are scanned on the writers as they are finished.
#include "output/file_ring.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

class flow_scan_end_stage : public flow_end_stage {
public:
    explicit flow_scan_end_stage(file_ring &ring_) : ring(ring_) {}

    bool touches_other_flows(const ended_flow &) const override { return false; }
    // A scan of every flow file is work enough to spread over the writers.
    bool carves_on_writers() const override { return ring.inspector != nullptr; }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &, bool) override { return nullptr; }
    void extract(const ended_flow &, const stage_pairing *, record_parts &parts) override {
        flow_record &record = parts.made;
        // A flow that never stored a byte has no file to scan.
        if (ring.inspector && record.has_size && !record.open_failed && !record.filename.empty())
            record.findings =
                inspect_written_file(ring, record.filename, nullptr, {record.md5, record.sha1, record.sha256});
        parts.send(record.findings, [](record_in_writing &s, const object_findings &part) {
            set_part(s.record->findings, part);
            s.write(findings_part{s.record->findings});
        });
    }

private:
    file_ring &ring;
};

}  // namespace

std::unique_ptr<flow_end_stage> make_flow_scan_end_stage(file_ring &ring) {
    return std::unique_ptr<flow_end_stage>(new flow_scan_end_stage(ring));
}
