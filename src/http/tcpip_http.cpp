// HTTP object extraction at flow end: a flow file that begins with an
// HTTP/1.1 response is split (-AH), every message is carved (-AO), and
// every object leaves an entry for the flow's record.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "http/http_framing.h"
#include "http/response_split.h"
#include "output/object_file.h"
#include "flow/tcpdemux.h"

// Every write that reaches the file's first bytes is copied here in the
// order it is queued, which is the order the writer applies it; bytes
// never written read as zeros, as the file's holes do.
void tcpip::note_head_bytes(const uint8_t *data, uint32_t length, uint64_t file_position) {
    const size_t head_image_bytes = flow_output::head_image_bytes;
    if (file_position >= head_image_bytes || length == 0) return;
    std::unique_ptr<uint8_t[]> &head_image = out().head_image;
    if (!head_image) {
        head_image.reset(new (std::nothrow) uint8_t[head_image_bytes]());
        output->head_image_lost = !head_image;
        if (!head_image) return;
    }
    size_t count = std::min<size_t>(length, head_image_bytes - size_t(file_position));
    memcpy(head_image.get() + file_position, data, count);
}

// Splitting (-AH) and carving a flow on its own file touch no other flow;
// pairing a response with the other direction's requests, and keeping a
// flow's requests for its other direction, happen at its end (-AO).
bool tcpip::end_involves_other_flows() const {
    if (!demux.opt_http_messages) return false;
    if (!output || output->head_image_lost || output->file_extent == 0)
        return true;  // nothing to judge by: as if it might
    const flow_output &o = *output;
    if (!o.head_image) return false;  // zeros start no message
    const uint64_t file_extent = o.file_extent;
    byte_view start{o.head_image.get(),
                    size_t(std::min<uint64_t>(file_extent, flow_output::head_image_bytes))};
    // A flow that starts as a response does looks for the other
    // direction's requests, whether or not a message follows.
    if (starts_with_response(start)) return true;
    return !cannot_start_message(start, file_extent <= flow_output::head_image_bytes);
}

// Every write reached the file, so its first bytes are the image's: most
// flows are then judged without opening their file again.
bool tcpip::head_image_is_exact() const {
    if (!output) return false;
    const flow_file &file = output->file;
    return file.created && file.open_errno == 0 && file.failed_writes == 0 && !output->head_image_lost;
}

// One opening of the flow file serves both extractions; none is needed
// when the image of its first bytes is exact and rules both out.
void tcpip::extract_http_objects(flow_objects &objects) {
    const flow_output &o = out();
    mapped_flow flow;
    auto open_file = [&] {
        if (flow.open(demux.ring, o.flow_pathname)) return true;
        fprintf(stderr, "open: %s\n", strerror(flow.open_error));
        return false;
    };
    uint8_t probe[flow_output::head_image_bytes];  // the status line's start, or most of a start line
    size_t got = size_t(std::min<uint64_t>(o.file_extent, sizeof probe));
    bool read_back = !head_image_is_exact();
    if (read_back) {
        if (!open_file()) return;
        got = flow.read_start(probe, sizeof probe);
    } else if (o.head_image) {
        memcpy(probe, o.head_image.get(), got);
    } else {
        memset(probe, 0, got);  // nothing stored there: a hole
    }
    bool split = demux.opt_after_header && got >= 9 && memcmp(probe, "HTTP/1.1 ", 9) == 0;
    // A start that is only cut short by the probe's end (a token with no
    // line end yet, as a quarter of random payloads begin) is mapped and
    // walked only when its bytes leave a message possible.
    const byte_view start{probe, got};
    http_head head;
    bool carve = demux.opt_http_messages && parse_head(start, &head) != head_outcome::not_a_message &&
                 !cannot_start_message(start, got < sizeof probe);
    if (!split && !carve) return;
    if (!read_back && !open_file()) return;
    if (!flow.map()) return;
    if (split)
        objects.split = split_first_response(demux.ring, o.flow_pathname, flow, demux.opt_gzip_decompress);
    if (carve) carve_http_messages(flow, objects.carving);
}

// A response direction is paired with the requests of the other direction,
// whose file is complete or, while it still runs, holds every request
// answered so far.
void tcpip::carve_http_messages(const mapped_flow &flow, http_carving &carving) {
    std::vector<request_facts> requests;
    bool paired = false;
    if (starts_with_response(flow.bytes)) {
        std::string other = demux.opposite_flow_file(myflow);
        if (!other.empty()) {
            requests = read_requests(demux, other);
            paired = true;
        }
    }
    carving = ::carve_http_messages(demux, out().flow_pathname, flow, paired ? &requests : nullptr);
}
