#include "http/http_extraction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/diagnostics.h"
#include "flow/tcpip.h"
#include "http/http_framing.h"
#include "http/response_split.h"
#include "output/file_ring.h"

http_extraction::http_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_)
    : options(options_), ring(ring_), other_directions(open_) {}

// Splitting (-AH) and carving a flow on its own file touch no other flow;
// pairing a response with the other direction's requests, and keeping a
// flow's requests for its other direction, happen at its end (-AO).
bool http_extraction::end_touches_other_flows(const ended_flow &flow) const {
    if (!options.carve_messages) return false;
    const flow_output &o = flow.output;
    if (o.head_image_lost || o.file_extent == 0) return true;  // nothing to judge by: as if it might
    if (!o.head_image) return false;                           // zeros start no message
    const uint64_t file_extent = o.file_extent;
    byte_view start{o.head_image.get(), size_t(std::min<uint64_t>(file_extent, flow_output::head_image_bytes))};
    // A flow that starts as a response does looks for the other
    // direction's requests, whether or not a message follows.
    if (starts_with_response(start)) return true;
    return !cannot_start_message(start, file_extent <= flow_output::head_image_bytes);
}

void http_extraction::end_queued(const ended_flow &flow) {
    if (options.carve_messages && flow.output.file.requested) note_flow_ended(flow, false);
}

flow_objects http_extraction::extract(const ended_flow &flow, const http_object_sink *sink) {
    flow_objects objects;
    if (!flow.output.file.created) return objects;
    extract_from_file(flow, objects, sink);
    if (options.carve_messages && !flow.was_queued) note_flow_ended(flow, objects.carving.starts_with_request);
    return objects;
}

// One opening of the flow file serves both extractions; none is needed
// when the image of its first bytes is exact and rules both out.
paired_end http_extraction::prepare_pairing(const ended_flow &flow) { return other_directions.end_as_it_stands(flow); }

// Its verdict for the other direction: whether it holds requests.
flow_objects http_extraction::extract_paired(const ended_flow &flow, const paired_end &pairing,
                                             const http_object_sink *sink) {
    flow_objects objects;
    const std::string other = pairing.other.usable();
    if (flow.output.file.created) extract_from_file(flow, objects, sink, &other);
    pairing.own->store(objects.carving.starts_with_request ? end_verdict::yes : end_verdict::no);
    return objects;
}

void http_extraction::extract_from_file(const ended_flow &flow, flow_objects &objects, const http_object_sink *sink,
                                        const std::string *other) {
    const flow_output &o = flow.output;
    mapped_flow mapped;
    auto open_file = [&] {
        if (mapped.open(ring, o.flow_pathname)) return true;
        report_failure("%s: cannot be opened to carve HTTP: %s", o.flow_pathname.c_str(), strerror(mapped.open_error));
        return false;
    };
    uint8_t probe[flow_output::head_image_bytes];  // the status line's start, or most of a start line
    size_t got = size_t(std::min<uint64_t>(o.file_extent, sizeof probe));
    bool read_back = !o.head_image_is_exact();
    if (read_back) {
        if (!open_file()) return;
        got = mapped.read_start(probe, sizeof probe);
    } else if (o.head_image) {
        memcpy(probe, o.head_image.get(), got);
    } else {
        memset(probe, 0, got);  // nothing stored there: a hole
    }
    bool split = options.split_first_response && got >= 9 && memcmp(probe, "HTTP/1.1 ", 9) == 0;
    // A start that is only cut short by the probe's end (a token with no
    // line end yet, as a quarter of random payloads begin) is mapped and
    // walked only when its bytes leave a message possible.
    const byte_view start{probe, got};
    http_head head;
    bool carve_them = options.carve_messages && parse_head(start, &head) != head_outcome::not_a_message &&
                      !cannot_start_message(start, got < sizeof probe);
    if (!split && !carve_them) return;
    if (!read_back && !open_file()) return;
    if (!mapped.map()) return;
    mapped.note_holes(o.coverage.holes_below(mapped.bytes.len));
    mapped.cuts = o.coverage.cuts();
    mapped.holes_bounded = o.coverage.bounded();
    if (split) objects.split = split_first_response(ring, o.flow_pathname, mapped, options.decode_bodies);
    if (split && sink && sink->split) sink->split(objects.split);
    if (carve_them) objects.carving = carve(flow, mapped, sink ? sink->message : nullptr, other, objects.split);
}

// A response direction is paired with the requests of the other
// direction, whose file is complete or, while it still runs, holds every request
// answered so far.
http_carving http_extraction::carve(const ended_flow &flow, const mapped_flow &mapped, const carved_message_sink &each,
                                    const std::string *other, const std::vector<object_entry> &split) {
    std::string requests;
    if (starts_with_response(mapped.bytes)) requests = other ? *other : other_directions.take(flow.facts);
    return carve_paired(flow.output.flow_pathname, mapped, requests, each, split);
}

namespace {

// The split's body when it was written whole: the first response's body
// carved from the same range repeats its bytes.
const object_entry *whole_split_body(const std::vector<object_entry> &split, const std::string &path) {
    const std::string name = path + "-HTTPBODY";
    for (const object_entry &entry : split)
        if (entry.name == name) return entry.opened && !entry.error && !entry.interrupted ? &entry : nullptr;
    return nullptr;
}

}  // namespace

// The requests are read one at a time, as the responses need them.
http_carving http_extraction::carve_paired(const std::string &path, const mapped_flow &mapped,
                                           const std::string &request_path, const carved_message_sink &each,
                                           const std::vector<object_entry> &split) {
    std::unique_ptr<request_stream> requests;
    if (!request_path.empty()) requests.reset(new request_stream(ring, request_path));
    return carve_http_messages(ring, options, path, mapped, requests ? requests->source() : nullptr, each,
                               whole_split_body(split, path));
}

flow_objects http_extraction::extract_decrypted(const std::string &plaintext_path, const std::string &request_path,
                                                const http_object_sink *sink, const std::vector<byte_span> &lost) {
    flow_objects objects;
    mapped_flow mapped;
    if (!mapped.map(ring, plaintext_path)) return objects;
    mapped.note_holes(lost);
    const bool response = starts_with_response(mapped.bytes);
    if (options.split_first_response && response && memcmp(mapped.bytes.data, "HTTP/1.1 ", 9) == 0) {
        objects.split = split_first_response(ring, plaintext_path, mapped, options.decode_bodies);
        if (sink && sink->split) sink->split(objects.split);
    }
    if (!options.carve_messages) return objects;
    objects.carving = carve_paired(plaintext_path, mapped, response ? request_path : std::string(),
                                   sink ? sink->message : nullptr, objects.split);
    return objects;
}

// Whatever was kept of the other direction is no longer needed once this
// one has ended, so at most one file per open flow is kept.
void http_extraction::note_flow_ended(const ended_flow &flow, bool holds_requests) {
    other_directions.ended(flow.facts, flow.output.flow_pathname, holds_requests);
}
