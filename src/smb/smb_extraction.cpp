#include "smb/smb_extraction.h"

#include <algorithm>

#include "flow/tcpip.h"
#include "output/object_file.h"
#include "output/output_directory.h"
#include "smb/smb2_message.h"

namespace {

// Hole lists kept for ends still to come: one per SMB direction whose other
// direction still runs, so a bound the size of a large run's open flows.
const size_t max_kept_hole_lists = 65536;

// Whether the first SMB2 message of bytes is a request: the client's side.
// Unknown (false in *known) when no SMB2 header is found at the start.
bool begins_as_client(byte_view bytes, bool *known) {
    *known = false;
    smb_session_message session;
    if (read_session_message(bytes, &session) != smb_frame_outcome::ok) return false;
    if (session.kind == smb_message_kind::smb1) {
        *known = true;  // SMB1's negotiate opens a connection: only a client sends it first
        return true;
    }
    smb2_header header;
    byte_view message = bytes.from(smb_session_header_bytes);
    if (session.kind != smb_message_kind::smb2 ||
        read_smb2_header(message, session.length, &header) != smb2_header_outcome::ok)
        return false;
    *known = true;
    return !header.response();
}

smb_stream_bytes stream_bytes(const mapped_flow &mapped, const std::string &path) {
    smb_stream_bytes bytes;
    bytes.bytes = mapped.bytes;
    bytes.holes = mapped.holes;
    bytes.name_base = path;
    return bytes;
}

}  // namespace

smb_extraction::smb_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_)
    : options(options_), ring(ring_), open(open_), other_directions(open_) {}

std::vector<byte_span> smb_extraction::open_flow_holes(const flow_addr &key) const {
    const flow_output *other = open.open_output(reversed(key));
    if (!other) return std::vector<byte_span>();
    return other->coverage.holes_below(other->file_extent);
}

bool smb_extraction::end_touches_other_flows(const ended_flow &flow) const {
    if (!options.carve_messages) return false;
    const flow_output &o = flow.output;
    if (o.head_image_lost || o.file_extent == 0) return true;  // nothing to judge by: as if it might
    if (!o.head_image) return false;
    byte_view start{o.head_image.get(), size_t(std::min<uint64_t>(o.file_extent, flow_output::head_image_bytes))};
    return may_begin_smb(start, o.file_extent <= flow_output::head_image_bytes);
}

smb_carving smb_extraction::extract(const ended_flow &flow) {
    const flow_output &o = flow.output;
    if (!options.carve_messages || !o.file.created || !end_touches_other_flows(flow)) return smb_carving();
    mapped_flow own;
    if (!own.map(ring, o.flow_pathname) || !may_begin_smb(own.bytes, true)) return smb_carving();
    std::vector<byte_span> holes = open_flow_holes(flow.facts);
    return carve_own(flow, own, other_directions.take(flow.facts), holes, nullptr);
}

paired_end smb_extraction::prepare_pairing(const ended_flow &flow, std::vector<byte_span> *other_holes) {
    *other_holes = open_flow_holes(flow.facts);
    return other_directions.end_as_it_stands(flow);
}

smb_carving smb_extraction::extract_paired(const ended_flow &flow, const paired_end &pairing,
                                           const std::vector<byte_span> &other_holes) {
    smb_carving carving;
    mapped_flow own;
    if (flow.output.file.created && own.map(ring, flow.output.flow_pathname) && may_begin_smb(own.bytes, true))
        carving = carve_own(flow, own, pairing.other.usable(), other_holes, &pairing);
    end_verdict unknown = end_verdict::unknown;
    pairing.own->compare_exchange_strong(unknown, end_verdict::no);
    return carving;
}

// The side is told by the first message's direction bit, or, when this
// direction's start is lost, by the other's.
smb_carving smb_extraction::carve_own(const ended_flow &flow, mapped_flow &own, const std::string &other_path,
                                      std::vector<byte_span> other_holes, const paired_end *pairing) {
    const flow_output &o = flow.output;
    std::vector<byte_span> own_holes = o.coverage.holes_below(own.bytes.len);
    own.note_holes(own_holes);
    mapped_flow other;
    if (!other_path.empty() && other.map(ring, other_path)) {
        std::lock_guard<std::mutex> hold(kept_holes_lock);
        auto kept = kept_holes.find(other_path);
        if (kept != kept_holes.end()) {
            other_holes.insert(other_holes.end(), kept->second.begin(), kept->second.end());
            kept_holes.erase(kept);
        }
    }
    std::sort(other_holes.begin(), other_holes.end(),
              [](const byte_span &a, const byte_span &b) { return a.offset < b.offset; });
    other.note_holes(other_holes);
    bool own_known = false, other_known = false;
    bool own_is_client = begins_as_client(own.bytes, &own_known);
    bool other_is_client = begins_as_client(other.bytes, &other_known);
    if (!own_known && other_known) own_is_client = !other_is_client;
    if (!own_known && !other_known) return smb_carving();
    {
        std::lock_guard<std::mutex> hold(kept_holes_lock);
        if (kept_holes.size() < max_kept_hole_lists) kept_holes[o.flow_pathname] = own_holes;
    }
    if (pairing) pairing->own->store(end_verdict::yes);
    else other_directions.ended(flow.facts, o.flow_pathname, true);
    smb_connection_input input;
    input.client = own_is_client ? stream_bytes(own, o.flow_pathname) : stream_bytes(other, other_path);
    input.server = own_is_client ? stream_bytes(other, other_path) : stream_bytes(own, o.flow_pathname);
    input.carve_client = own_is_client;
    input.carve_server = !own_is_client;
    input.identify_types = options.identify_objects;
    smb_connection_carving carving = carve_smb_connection(ring, input);
    return own_is_client ? carving.client : carving.server;
}

void remove_stale_smb_objects(const output_directory &directory, const std::string &flow_path) {
    for (unsigned index = 1; directory.remove_entry(flow_path + "-SMB-" + std::to_string(index)); index++) {
    }
}
