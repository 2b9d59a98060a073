#include "http2/h2_objects.h"

#include "flow/range_coverage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/termination.h"
#include "http/content_decoders.h"
#include "http/mime_parts.h"
#include "output/file_ring.h"
#include "output/object_file.h"
#include "output/output_directory.h"

namespace {

const h2_half_stream *half_of(const h2_direction_walk &walk, uint32_t id) {
    auto found = walk.streams.find(id);
    return found == walk.streams.end() ? nullptr : &found->second;
}

const h2_header_block *first_block(const h2_half_stream *half, h2_block_kind kind) {
    if (!half) return nullptr;
    for (const h2_header_block &block : half->blocks)
        if (block.kind == kind) return &block;
    return nullptr;
}

std::string lower(std::string text) {
    for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// content-encoding lists the codings in the order applied (RFC 9110
// section 8.4); identity changes nothing.
std::vector<std::string> codings_of(const h2_header_block *head) {
    std::vector<std::string> codings;
    if (!head) return codings;
    for (const h2_header_field &field : head->fields.fields) {
        if (field.name != "content-encoding") continue;
        size_t at = 0;
        while (at <= field.value.size()) {
            size_t comma = std::min(field.value.find(',', at), field.value.size());
            std::string item = field.value.substr(at, comma - at);
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            item = lower(item);
            if (!item.empty() && item != "identity") codings.push_back(item);
            at = comma + 1;
        }
    }
    return codings;
}

bool read_decimal(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + uint64_t(c - '0');
    }
    *value = result;
    return true;
}

// The head file holds every head block in order: a response's 1xx heads,
// then its final head, a blank line between two.
std::string heads_text(const h2_half_stream &half, h2_block_kind a, h2_block_kind b) {
    std::string text;
    for (const h2_header_block &block : half.blocks) {
        if (block.kind != a && block.kind != b) continue;
        std::string lines = head_text(block);
        if (lines.empty()) continue;
        if (!text.empty()) text += "\r\n";
        text += lines;
    }
    return text;
}

uint64_t first_block_offset(const h2_half_stream &half, h2_block_kind a, h2_block_kind b) {
    for (const h2_header_block &block : half.blocks)
        if (block.kind == a || block.kind == b) return block.offset;
    return 0;
}

bool write_body(file_ring &ring, const http_settings &options, const h2_stream_bytes &in, const h2_half_stream &half,
                h2_stream_record &record) {
    const bool whole = write_body_object(ring, options, h2_object_name(in.name_base, half.id, "-BODY"), in.bytes.data,
                                         half.data, in.holes, half.data.front().offset, record.objects);
    // The body's own coverage, as every carved object's: its DATA pieces over
    // the stream's holes.
    if (whole && !record.objects.empty())
        record.objects.back().coverage = range_coverage(half.data, file_gaps{&in.holes, nullptr, false});
    return whole;
}

bool write_decoded(file_ring &ring, const http_settings &options, const h2_stream_bytes &in, const h2_half_stream &half,
                   h2_stream_record &record) {
    decoded_body decoded;
    bool going_on = write_decoded_object(ring, options, h2_object_name(in.name_base, half.id, "-BODY-DECODED"),
                                         record.codings, in.bytes.data, half.data, in.holes, record.objects, &decoded);
    record.decoding = decoded.decoding;
    record.decoded_bytes = decoded.decoded_bytes;
    return going_on;
}

}  // namespace

const char *h2_stream_outcome_name(h2_stream_outcome outcome) {
    switch (outcome) {
    case h2_stream_outcome::complete: return "complete";
    case h2_stream_outcome::reset: return "reset";
    case h2_stream_outcome::truncated: return "truncated";
    case h2_stream_outcome::gap: return "gap";
    case h2_stream_outcome::capped: return "capped";
    }
    return "";
}

std::string h2_object_name(const std::string &name_base, uint32_t stream_id, const char *suffix) {
    return name_base + "-H2-" + std::to_string(stream_id) + suffix;
}

std::string head_text(const h2_header_block &block) {
    std::string text;
    for (const h2_header_field &field : block.fields.fields) append_field_line(text, field.name, field.value);
    return text;
}

namespace {

// The two walks of a connection, by the side that sent each.
struct connection_walks {
    const h2_direction_walk &client;
    const h2_direction_walk &server;
};

void add_request_facts(const h2_header_block *request, h2_stream_record &record) {
    if (!request) return;
    if (!request->decoded) record.headers_unknown = true;
    record.method = field_value(*request, ":method");
    record.scheme = field_value(*request, ":scheme");
    record.authority = field_value(*request, ":authority");
    record.path = field_value(*request, ":path");
    if (request->kind == h2_block_kind::promise) record.promised_by = request->promised_by;
}

// :status is three digits (RFC 9113 section 8.3.2); anything else is no status.
int status_of(const h2_header_block &block) {
    std::string text = field_value(block, ":status");
    uint64_t value = 0;
    return text.size() == 3 && read_decimal(text, &value) ? int(value) : 0;
}

void add_response_facts(const h2_half_stream *response, h2_stream_record &record) {
    if (!response) return;
    for (const h2_header_block &block : response->blocks) {
        int status = status_of(block);
        if (block.kind == h2_block_kind::interim) record.interim_statuses.push_back(status);
        if (block.kind == h2_block_kind::head && record.status == 0) record.status = status;
    }
}

void add_own_head_facts(const h2_half_stream &half, h2_stream_record &record) {
    const h2_header_block *head = first_block(&half, h2_block_kind::head);
    for (const h2_header_block &block : half.blocks) {
        if (!block.decoded) record.headers_unknown = true;
        if (block.fields.capped) record.headers_capped = true;
    }
    if (!head) return;
    record.content_type = field_value(*head, "content-type");
    record.content_range = field_value(*head, "content-range");
    record.has_content_length = read_decimal(field_value(*head, "content-length"), &record.content_length);
    record.codings = codings_of(head);
}

// A response to HEAD, and a 204 or 304, has no content whatever its
// content-length says (RFC 9110 sections 6.4.1 and 8.6).
bool body_expected(const h2_stream_record &record, bool server) {
    if (!server) return true;
    return record.method != "HEAD" && record.status != 204 && record.status != 304;
}

void settle_outcome(const h2_half_stream &own, const h2_half_stream *peer, bool server, h2_stream_record &record) {
    const char *own_side = server ? "server" : "client";
    const char *peer_side = server ? "client" : "server";
    if (own.reset) {
        record.reset_by = own_side;
        record.reset_code = own.reset_code;
    } else if (peer && peer->reset) {
        record.reset_by = peer_side;
        record.reset_code = peer->reset_code;
    }
    if (own.end_stream && record.has_content_length && body_expected(record, server) &&
        record.content_length != own.data_bytes)
        record.length_mismatch = true;
    // A reset after END_STREAM (servers reset a request they stopped
    // reading) leaves the message whole.
    record.start_lost = own.start_lost;
    if (own.gap_bytes > 0 || own.start_lost) record.outcome = h2_stream_outcome::gap;
    else if (own.data_capped || record.decoding == body_decoding::capped) record.outcome = h2_stream_outcome::capped;
    else if (own.end_stream) record.outcome = h2_stream_outcome::complete;
    else if (record.reset_by) record.outcome = h2_stream_outcome::reset;
    else record.outcome = h2_stream_outcome::truncated;
}

// Streams the peer's GOAWAY names as never processed: those this side
// opened with ids above its last stream id (RFC 9113 section 6.8).
bool refused_by_goaway(const h2_direction_walk &peer, uint32_t id, bool server) {
    bool opened_here = (id % 2 == 0) == server;
    return peer.goaway && opened_here && id > peer.goaway_last_stream;
}

// As for HTTP/1: the name the content was sent under, and whether the
// object holding it as sent contradicts the declared content-type.
void name_stream_objects(const h2_half_stream &half, h2_stream_record &record) {
    const h2_header_block *head = first_block(&half, h2_block_kind::head);
    const std::string name = served_name(head ? field_value(*head, "content-disposition") : std::string(), record.path);
    for (carved_object &object : record.objects) {
        const bool body = strcmp(object.role, "body") == 0, decoded = strcmp(object.role, "decoded") == 0;
        if (!body && !decoded) continue;
        object.file.served_name = name;
        if (decoded || record.codings.empty())
            object.file.type_contradicted = declared_type_contradicted(record.content_type, object.file.type.mime_type);
    }
}

bool write_stream_objects(file_ring &ring, const http_settings &options, const h2_stream_bytes &in,
                          const h2_half_stream &half, bool server, h2_stream_record &record) {
    h2_block_kind head_kind = server ? h2_block_kind::interim : h2_block_kind::head;
    write_text_object(ring, h2_object_name(in.name_base, half.id, ""), heads_text(half, head_kind, h2_block_kind::head),
                      first_block_offset(half, head_kind, h2_block_kind::head), "header", record.objects);
    write_text_object(ring, h2_object_name(in.name_base, half.id, "-PROMISE"),
                      heads_text(half, h2_block_kind::promise, h2_block_kind::promise),
                      first_block_offset(half, h2_block_kind::promise, h2_block_kind::promise), "promise",
                      record.objects);
    bool going_on = true;
    if (!half.data.empty()) {
        going_on = write_body(ring, options, in, half, record);
        if (going_on && !record.codings.empty() && options.decode_bodies)
            going_on = write_decoded(ring, options, in, half, record);
    }
    write_text_object(ring, h2_object_name(in.name_base, half.id, "-TRAILERS"),
                      heads_text(half, h2_block_kind::trailers, h2_block_kind::trailers),
                      first_block_offset(half, h2_block_kind::trailers, h2_block_kind::trailers), "trailers",
                      record.objects);
    name_stream_objects(half, record);
    if (going_on && options.decode_bodies)
        going_on = carve_mime_parts(ring, options, record.content_type, !record.codings.empty(), record.objects,
                                    &record.multipart);
    return going_on;
}

h2_stream_record stream_record(const connection_walks &walks, const h2_half_stream &half, bool server) {
    h2_stream_record record;
    record.id = half.id;
    const h2_half_stream *client_half = half_of(walks.client, half.id);
    const h2_half_stream *server_half = half_of(walks.server, half.id);
    const h2_header_block *request = first_block(client_half, h2_block_kind::head);
    if (!request) request = first_block(server_half, h2_block_kind::promise);
    add_request_facts(request, record);
    add_response_facts(server_half, record);
    add_own_head_facts(half, record);
    record.url = url_of(record.scheme.empty() ? "https" : record.scheme, record.authority, record.path);
    // A stream whose head went with lost bytes: its fields are as unknown
    // as those of a block decoded without the table.
    const h2_direction_walk &own = server ? walks.server : walks.client;
    if (own.hpack_desync && !first_block(&half, h2_block_kind::head) && half.data_bytes > 0)
        record.headers_unknown = true;
    record.body_bytes = half.data_bytes;
    record.gap_bytes = half.gap_bytes;
    record.body_capped = half.data_capped;
    record.refused_by_goaway = refused_by_goaway(server ? walks.client : walks.server, half.id, server);
    return record;
}

void copy_walk_facts(const h2_direction_walk &walk, h2_carving &carving) {
    carving.frames = walk.frames;
    carving.oversize_frames = walk.oversize_frames;
    carving.unknown_frames = walk.unknown_frames;
    carving.window_updates = walk.window_updates;
    carving.streams_not_kept = walk.streams_not_kept;
    carving.hpack_desync = walk.hpack_desync;
    carving.hpack_desync_offset = walk.hpack_desync_offset;
    carving.hpack_failure = walk.hpack_failure;
    carving.resyncs = walk.resyncs;
    carving.goaway = walk.goaway;
    carving.goaway_last_stream = walk.goaway_last_stream;
    carving.goaway_code = walk.goaway_code;
    carving.stop = walk.stop;
    carving.stop_offset = walk.stop_offset;
}

// The upgraded request is stream 1's request (RFC 7540 section 3.2): its
// head from the HTTP/1.1 fields, its body the request's own.
void add_upgraded_request(const h2_layout &layout, byte_view client, h2_direction_walk &walk) {
    h2_half_stream &half = walk.streams[1];
    half.id = 1;
    half.blocks.insert(half.blocks.begin(), upgrade_request_block(client, layout.upgrade_request));
    half.end_stream = true;
    if (layout.upgrade_body_bytes > 0) {
        half.data.insert(half.data.begin(), byte_span{layout.upgrade_request.head_len, layout.upgrade_body_bytes});
        half.data_bytes += layout.upgrade_body_bytes;
    }
}

h2_peer_settings merged(h2_peer_settings a, const h2_peer_settings &b) {
    a.max_frame_bytes = std::max(a.max_frame_bytes, b.max_frame_bytes);
    a.header_table_bytes = std::max(a.header_table_bytes, b.header_table_bytes);
    return a;
}

struct walk_options_pair {
    h2_walk_options client, server;
};

// What each direction's walk needs of the other's SETTINGS: read first,
// in a walk of their own that keeps nothing.
walk_options_pair settled_walk_options(const h2_connection_input &input, const h2_layout &layout) {
    walk_options_pair pair;
    h2_walk_options &client_options = pair.client, &server_options = pair.server;
    client_options.start = layout.client_start;
    server_options.start = layout.server_start;
    server_options.server = true;
    client_options.settings_only = server_options.settings_only = true;
    h2_peer_settings client_announced = layout.upgrade_settings;
    if (layout.client_frames)
        client_announced = merged(client_announced,
                                  walk_h2_direction(input.client.bytes, input.client.holes, client_options).announced);
    h2_peer_settings server_announced =
        walk_h2_direction(input.server.bytes, input.server.holes, server_options).announced;
    client_options.settings_only = server_options.settings_only = false;
    client_options.peer = server_announced;
    server_options.peer = client_announced;
    client_options.keep_data = input.carve_client;
    server_options.keep_data = input.carve_server;
    client_options.mid_connection = server_options.mid_connection = layout.how == h2_start::mid_connection;
    return pair;
}

const byte_view no_bytes{nullptr, 0};

// Walks both directions side by side and carves each stream once both
// have finished with it, so that what is held is the streams open at once.
// The walk that is behind steps: the one whose newest client stream is
// older, so a response is read soon after its request.
class connection_carver {
public:
    connection_carver(file_ring &ring_, const http_settings &options_, const h2_connection_input &input_,
                      const h2_layout &layout_, const h2_stream_sink &sink_)
        : ring(ring_),
          options(options_),
          input(input_),
          layout(layout_),
          sink(sink_),
          walk_options(settled_walk_options(input_, layout_)),
          client(layout.client_frames ? input.client.bytes : no_bytes, input.client.holes, walk_options.client),
          server(input.server.bytes, input.server.holes, walk_options.server) {}

    h2_connection_carving run(bool carve_client, bool carve_server);

private:
    h2_direction_walker &pick();
    bool half_done(const h2_direction_walker &walker, bool server_side, uint32_t id) const;
    bool ready(uint32_t id) const;
    void hand_on_ready_heads();
    void hand_on_every_ready();
    void hand_on(uint32_t id);
    void carve(bool server_side, const h2_half_stream &half);

    file_ring &ring;
    const http_settings &options;
    const h2_connection_input &input;
    const h2_layout &layout;
    const h2_stream_sink &sink;
    const walk_options_pair walk_options;
    h2_direction_walker client, server;
    h2_connection_carving carving;
    bool carving_client = false, carving_server = false;
    size_t next_scan_at = h2_streams_held_in_order;
    bool stopped = false;  // an object could not be written whole, or the run is ending
};

// A walk whose table is full steps no further while the other can finish
// its streams: what it would open next would not be kept.
h2_direction_walker &connection_carver::pick() {
    if (client.done()) return server;
    if (server.done()) return client;
    h2_direction_walker &behind = client.frontier(1) <= server.frontier(1) ? client : server;
    h2_direction_walker &other = &behind == &client ? server : client;
    return behind.walk().streams.size() >= h2_max_streams_kept ? other : behind;
}

// Whether a walk will say no more of a stream: it ended it, or the walk is
// over, or it never opened it and never will (its ids of that parity, when
// they are its own to open, went past it; a client sends nothing of its
// own on a pushed stream).
bool connection_carver::half_done(const h2_direction_walker &walker, bool server_side, uint32_t id) const {
    if (walker.done()) return true;
    auto found = walker.walk().streams.find(id);
    if (found != walker.walk().streams.end()) return found->second.end_stream || found->second.reset;
    if (walker.gone(id)) return true;
    bool opened_by_this_side = (id % 2 == 0) == server_side;
    if (opened_by_this_side) return walker.frontier(id) > id;
    return !server_side && id % 2 == 0;
}

// Both halves done, and each walk past the stream, so that a RST_STREAM
// sent just after its END_STREAM still reaches its record.
bool connection_carver::ready(uint32_t id) const {
    return half_done(client, false, id) && half_done(server, true, id) && (client.done() || client.frontier() > id) &&
           (server.done() || server.frontier() > id) && !client.holds_open_block(id) && !server.holds_open_block(id);
}

void connection_carver::carve(bool server_side, const h2_half_stream &half) {
    connection_walks walks{client.walk(), server.walk()};
    const h2_stream_bytes &in = server_side ? input.server : input.client;
    h2_carving &direction = server_side ? carving.server : carving.client;
    h2_stream_record record = stream_record(walks, half, server_side);
    bool going_on = write_stream_objects(ring, options, in, half, server_side, record);
    settle_outcome(half, half_of(server_side ? walks.client : walks.server, half.id), server_side, record);
    if (!going_on || termination_requested()) {
        direction.interrupted = true;
        stopped = true;
    }
    if (!sink) {
        direction.streams.push_back(std::move(record));
        return;
    }
    direction.streams_handed_on++;
    if (h2_stream_damaged(record)) direction.damaged_streams_handed_on++;
    sink(record, server_side);
}

void connection_carver::hand_on(uint32_t id) {
    for (bool server_side : {false, true}) {
        if (stopped || !(server_side ? carving_server : carving_client)) continue;
        const h2_direction_walk &walk = server_side ? server.walk() : client.walk();
        auto found = walk.streams.find(id);
        if (found != walk.streams.end()) carve(server_side, found->second);
    }
    client.release(id);
    server.release(id);
}

// The streams by id, as long as the lowest either direction holds is
// ready: a response to an older request may still come.
void connection_carver::hand_on_ready_heads() {
    const auto &client_streams = client.walk().streams, &server_streams = server.walk().streams;
    while (!stopped && !(client_streams.empty() && server_streams.empty())) {
        uint32_t id = client_streams.empty()   ? server_streams.begin()->first
                      : server_streams.empty() ? client_streams.begin()->first
                                               : std::min(client_streams.begin()->first, server_streams.begin()->first);
        if (!ready(id)) return;
        hand_on(id);
        // A stream a walk still holds would be handed on again and again.
        if (client_streams.count(id) || server_streams.count(id)) return;
    }
}

// Past the streams that may wait in order, every ready one, whatever its
// id; the other direction's streams no carved direction holds go too.
void connection_carver::hand_on_every_ready() {
    std::vector<uint32_t> ids;
    for (const auto &entry : client.walk().streams) ids.push_back(entry.first);
    for (const auto &entry : server.walk().streams) ids.push_back(entry.first);
    for (uint32_t id : ids)
        if (!stopped && ready(id)) hand_on(id);
    next_scan_at =
        std::max(h2_streams_held_in_order, 2 * (client.walk().streams.size() + server.walk().streams.size()));
}

h2_connection_carving connection_carver::run(bool carve_client, bool carve_server) {
    carving_client = carve_client;
    carving_server = carve_server;
    if (layout.how == h2_start::upgrade) add_upgraded_request(layout, input.client.bytes, client.walk());
    while (!stopped && !(client.done() && server.done())) {
        pick().step();
        hand_on_ready_heads();
        if (client.walk().streams.size() + server.walk().streams.size() >= next_scan_at) hand_on_every_ready();
    }
    hand_on_ready_heads();
    for (bool server_side : {false, true}) {
        if (!(server_side ? carving_server : carving_client)) continue;
        h2_carving &direction = server_side ? carving.server : carving.client;
        direction.found = true;
        direction.how = layout.how;
        direction.server = server_side;
        copy_walk_facts(server_side ? server.walk() : client.walk(), direction);
    }
    return carving;
}

}  // namespace

bool h2_stream_damaged(const h2_stream_record &stream) {
    return stream.outcome == h2_stream_outcome::gap || stream.outcome == h2_stream_outcome::truncated;
}

uint64_t h2_stream_count(const h2_carving &carving) { return carving.streams.size() + carving.streams_handed_on; }

h2_connection_carving carve_h2_connection(file_ring &ring, const http_settings &options,
                                          const h2_connection_input &input, const h2_stream_sink &sink) {
    h2_layout layout = find_h2_layout(input.client.bytes, input.server.bytes, input.alpn_h2);
    if (layout.how == h2_start::none) return h2_connection_carving();
    bool client_found = layout.client_frames || layout.how == h2_start::upgrade;
    connection_carver carver(ring, options, input, layout, sink);
    h2_connection_carving carving =
        carver.run(input.carve_client && client_found, input.carve_server && input.server.bytes.len > 0);
    for (h2_carving *direction : {&carving.client, &carving.server})
        std::stable_sort(direction->streams.begin(), direction->streams.end(),
                         [](const h2_stream_record &a, const h2_stream_record &b) { return a.id < b.id; });
    return carving;
}

namespace {

const size_t stale_probe_bytes = 4096;  // enough for an upgrade request's fields

// Whether a file that begins so may have been a direction of an HTTP/2
// connection, and so have objects of that kind beside it.
bool may_have_held_h2(byte_view start) {
    if (starts_with_preface(start)) return true;
    h2_frame_header header;
    if (read_frame_header(start, &header) && header.type == uint8_t(h2_frame_type::settings) && header.stream_id == 0)
        return true;
    if (start.len >= 12 && memcmp(start.data, "HTTP/1.1 101", 12) == 0) return true;
    std::string upgrade;
    return http1_field(start, "upgrade", &upgrade) && lower(upgrade).find("h2c") != std::string::npos;
}

// <stream id>, then "" or one of the suffixes.
bool is_h2_object_rest(const char *rest) {
    size_t digits = strspn(rest, "0123456789");
    if (digits == 0) return false;
    const char *suffix = rest + digits;
    for (const char *known : {"", "-BODY", "-BODY-DECODED", "-BODY-JOINED", "-TRAILERS", "-PROMISE"})
        if (strcmp(suffix, known) == 0) return true;
    for (const char *content : {"-BODY", "-BODY-DECODED"})
        if (strncmp(suffix, content, strlen(content)) == 0 && is_mime_part_suffix(suffix + strlen(content)))
            return true;
    return false;
}

}  // namespace

// Stream ids are sparse (a client may open 13, 15, 17 only), so unlike
// HTTP/1's numbered objects the names cannot be tried in turn: the
// directory is listed, but only for a file whose first bytes show it may
// have held HTTP/2, so a rerun over plain flows lists nothing.
void remove_stale_h2_objects(const output_directory &directory, const std::string &name_base) {
    int fd = directory.open_file(name_base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return;
    uint8_t start[stale_probe_bytes];
    ssize_t got = pread(fd, start, sizeof start, 0);
    close(fd);
    if (got <= 0 || !may_have_held_h2(byte_view{start, size_t(got)})) return;
    // Listed and removed relative to the run's directory, like every other
    // name of the run: the subdirectory of a fan-out, or the directory itself.
    const std::string relative = directory.relative(name_base);
    size_t slash = relative.rfind('/');
    std::string subdirectory = slash == std::string::npos ? "." : relative.substr(0, slash);
    if (subdirectory.empty()) subdirectory = "/";
    std::string prefix = (slash == std::string::npos ? relative : relative.substr(slash + 1)) + "-H2-";
    int listed = openat(directory.descriptor(), subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listed < 0) return;
    DIR *listing = fdopendir(listed);
    if (!listing) {
        close(listed);
        return;
    }
    while (const struct dirent *entry = readdir(listing)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        if (!is_h2_object_rest(entry->d_name + prefix.size())) continue;
        unlinkat(dirfd(listing), entry->d_name, 0);  // a symlink goes itself; a directory stays
    }
    closedir(listing);
}
