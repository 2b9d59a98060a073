#include "ftp/ftp_extraction.h"

#include <algorithm>

#include "flow/tcpip.h"
#include "output/file_ring.h"

ftp_extraction::ftp_extraction(const ftp_settings &settings_, file_ring &ring_, const open_flows &open_)
    : settings(settings_), ring(ring_), open(open_) {}

void ftp_extraction::note_end(const ended_flow &flow) { data_flows.keep(flow); }

namespace {

bool from_client(const flow_addr &key) { return key.dport == 21; }

}  // namespace

ftp_session ftp_extraction::extract(const ended_flow &flow) {
    if (!is_ftp_control(flow.facts)) return ftp_session();
    const flow_output &o = flow.output;
    ended_half own;
    if (o.file.requested) own.path = o.flow_pathname;
    own.holes = o.coverage.holes_below(o.file_extent);
    own.start = flow.facts.tstart;
    const flow_addr other_key = reversed(flow.facts);
    ended_half other;
    other.start = own.start;
    auto kept = halves.find(other_key);
    if (kept != halves.end()) {
        other = std::move(kept->second);
        halves.erase(kept);
    } else if (open.has_open_flow(other_key)) {
        halves[flow.facts] = std::move(own);
        return ftp_session();
    }
    const bool client = from_client(flow.facts);
    ended_half &commands = client ? own : other;
    ended_half &replies = client ? other : own;
    ftp_control_files control;
    control.client_path = commands.path;
    control.server_path = replies.path;
    control.client_holes = commands.holes;
    control.server_holes = replies.holes;
    control.client_key = client ? flow_addr(flow.facts) : other_key;
    control.start = std::min(own.start, other.start);
    return carve_ftp_session(ring, settings, control, data_flows);
}
