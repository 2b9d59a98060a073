// FTP at a flow's end: every flow that is no control connection is kept as
// a possible data connection, in reading order; the last direction of a
// control connection to end reads the session and carves its transfers.
// That end reads other flows' files and the table of kept flows, so it
// stays on the reading thread.
#include "ftp/ftp_extraction.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"

namespace {

// An end a writer makes: its flow was kept when prepared.
struct ftp_pairing : stage_pairing {};

class ftp_end_stage : public flow_end_stage {
public:
    explicit ftp_end_stage(ftp_extraction *ftp_) : ftp(ftp_) {}

    bool touches_other_flows(const ended_flow &flow) const override {
        return ftp && ftp->end_touches_other_flows(flow);
    }
    bool needs_reading_thread(const ended_flow &flow) const override { return touches_other_flows(flow); }
    void queued(const ended_flow &flow) override {
        if (ftp) ftp->note_end(flow);
    }
    std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool) override {
        if (!ftp) return nullptr;
        ftp->note_end(flow);
        return std::unique_ptr<stage_pairing>(new ftp_pairing);
    }
    void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) override {
        flow_record &record = parts.made;
        if (ftp && !pairing) {
            if (!flow.was_queued) ftp->note_end(flow);
            record.ftp = ftp->extract(flow);
        }
        parts.send(record.ftp, [](record_in_writing &s, const ftp_session &part) {
            set_part(s.record->ftp, part);
            s.write(ftp_part{s.record->ftp});
        });
    }

private:
    ftp_extraction *ftp;  // null when not asked for
};

}  // namespace

std::unique_ptr<flow_end_stage> make_ftp_end_stage(ftp_extraction *ftp) {
    return std::unique_ptr<flow_end_stage>(new ftp_end_stage(ftp));
}
