#include "http3/h3_objects.h"

#include <algorithm>
#include <cstring>

#include "base/termination.h"
#include "http/content_decoders.h"
#include "http/http_framing.h"
#include "output/file_ring.h"
#include "output/object_file.h"

namespace {

byte_view view_of(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

const h3_header_block *first_block(const h3_half_stream *half, h3_block_kind kind) {
    if (!half) return nullptr;
    for (const h3_header_block &block : half->blocks)
        if (block.kind == kind) return &block;
    return nullptr;
}

std::string value_of(const h3_header_block *block, const char *name) {
    if (!block) return std::string();
    for (const h3_header_field &field : block->fields.fields)
        if (field.name == name) return field.value;
    return std::string();
}

// The fields of a head as an HTTP/1 header would declare them: the
// content-length, codings and type read by the same rules.
http_head declared_by(const h3_header_block &block) {
    http_head head;
    for (const h3_header_field &field : block.fields.fields)
        take_head_field(view_of(field.name), view_of(field.value), &head);
    return head;
}

// The streams a side's objects are cut from, by id.
struct side_bytes {
    const std::vector<h3_stream_bytes> &streams;
    bool server;
    const h3_stream_bytes *of(uint64_t id) const {
        for (const h3_stream_bytes &in : streams)
            if (in.id == id && in.from_server == server) return &in;
        return nullptr;
    }
};

// A head file holds every head of its kind in order (a response's 1xx
// heads, then its final head), a blank line between two.
std::string heads_text(const h3_half_stream &half, h3_block_kind a, h3_block_kind b, uint64_t push_id = 0) {
    std::string text;
    for (const h3_header_block &block : half.blocks) {
        if (block.kind != a && block.kind != b) continue;
        if (block.kind == h3_block_kind::promise && block.push_id != push_id) continue;
        std::string lines = h3_head_text(block.fields);
        if (lines.empty()) continue;
        if (!text.empty()) text += "\r\n";
        text += lines;
    }
    return text;
}

uint64_t first_offset(const h3_half_stream &half, h3_block_kind a, h3_block_kind b) {
    for (const h3_header_block &block : half.blocks)
        if (block.kind == a || block.kind == b) return block.offset;
    return 0;
}

bool write_body(file_ring &ring, const http_settings &options, const std::string &base, const h3_stream_bytes &in,
                const h3_half_stream &half, h3_stream_record &record) {
    return write_body_object(ring, options, h3_object_name(base, half.id, "-BODY"), in.bytes.data, half.data, in.holes,
                             half.data.front().offset, record.objects);
}

bool write_decoded(file_ring &ring, const http_settings &options, const std::string &base, const h3_stream_bytes &in,
                   const h3_half_stream &half, h3_stream_record &record) {
    decoded_body decoded;
    bool going_on = write_decoded_object(ring, options, h3_object_name(base, half.id, "-BODY-DECODED"), record.codings,
                                         in.bytes.data, half.data, in.holes, record.objects, &decoded);
    record.decoding = decoded.decoding;
    record.decoded_bytes = decoded.decoded_bytes;
    return going_on;
}

void write_promises(file_ring &ring, const std::string &base, const h3_half_stream &half, h3_stream_record &record) {
    for (const h3_header_block &block : half.blocks) {
        if (block.kind != h3_block_kind::promise) continue;
        write_text_object(ring, h3_object_name(base, half.id, "-PROMISE-" + std::to_string(block.push_id)),
                          heads_text(half, h3_block_kind::promise, h3_block_kind::promise, block.push_id), block.offset,
                          "promise", record.objects);
    }
}

// As for HTTP/1 and HTTP/2: the name the content was sent under, and
// whether the object holding it as sent contradicts the declared type.
void name_stream_objects(const h3_half_stream &half, h3_stream_record &record) {
    const std::string name =
        served_name(value_of(first_block(&half, h3_block_kind::head), "content-disposition"), record.path);
    for (carved_object &object : record.objects) {
        const bool body = strcmp(object.role, "body") == 0, decoded = strcmp(object.role, "decoded") == 0;
        if (!body && !decoded) continue;
        object.file.served_name = name;
        if (decoded || record.codings.empty())
            object.file.type_contradicted = declared_type_contradicted(record.content_type, object.file.type.mime_type);
    }
}

bool write_stream_objects(file_ring &ring, const http_settings &options, const std::string &base,
                          const h3_stream_bytes &in, const h3_half_stream &half, bool server,
                          h3_stream_record &record) {
    const h3_block_kind head_kind = server ? h3_block_kind::interim : h3_block_kind::head;
    write_text_object(ring, h3_object_name(base, half.id, ""), heads_text(half, head_kind, h3_block_kind::head),
                      first_offset(half, head_kind, h3_block_kind::head), "header", record.objects);
    write_promises(ring, base, half, record);
    bool going_on = true;
    if (!half.data.empty()) {
        going_on = write_body(ring, options, base, in, half, record);
        if (going_on && !record.codings.empty() && options.decode_bodies)
            going_on = write_decoded(ring, options, base, in, half, record);
    }
    write_text_object(ring, h3_object_name(base, half.id, "-TRAILERS"),
                      heads_text(half, h3_block_kind::trailers, h3_block_kind::trailers),
                      first_offset(half, h3_block_kind::trailers, h3_block_kind::trailers), "trailers", record.objects);
    name_stream_objects(half, record);
    return going_on;
}

}  // namespace

const char *h3_stream_outcome_name(h3_stream_outcome outcome) {
    switch (outcome) {
    case h3_stream_outcome::complete: return "complete";
    case h3_stream_outcome::truncated: return "truncated";
    case h3_stream_outcome::gap: return "gap";
    case h3_stream_outcome::capped: return "capped";
    }
    return "";
}

std::string h3_object_name(const std::string &name_base, uint64_t stream_id, const std::string &suffix) {
    return name_base + "-H3-" + std::to_string(stream_id) + suffix;
}

std::string h3_head_text(const h3_field_list &fields) {
    std::string text;
    for (const h3_header_field &field : fields.fields) append_field_line(text, field.name, field.value);
    return text;
}

namespace {

// The request a stream answers: the client's head on a request stream, the
// PUSH_PROMISE of the same push id on a push stream.
const h3_header_block *request_of(const h3_connection_walk &walk, const h3_half_stream &half, uint64_t *promised_on) {
    if (!half.push) {
        auto found = walk.client.streams.find(half.id);
        return found == walk.client.streams.end() ? nullptr : first_block(&found->second, h3_block_kind::head);
    }
    for (const auto &entry : walk.server.streams)
        for (const h3_header_block &block : entry.second.blocks)
            if (block.kind == h3_block_kind::promise && block.push_id == half.push_id && !entry.second.push) {
                *promised_on = entry.first;
                return &block;
            }
    return nullptr;
}

void add_request_facts(const h3_header_block *request, h3_stream_record &record) {
    if (!request) return;
    record.method = value_of(request, ":method");
    record.scheme = value_of(request, ":scheme");
    record.authority = value_of(request, ":authority");
    record.path = value_of(request, ":path");
}

// :status is three digits (RFC 9114 section 4.3.2); anything else is no status.
int status_of(const h3_header_block &block) {
    const std::string text = value_of(&block, ":status");
    int status = 0;
    for (char c : text) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
    return text.size() == 3 && status >= 0 ? status : 0;
}

void add_response_facts(const h3_half_stream *response, h3_stream_record &record) {
    if (!response) return;
    for (const h3_header_block &block : response->blocks) {
        if (block.kind == h3_block_kind::interim) record.interim_statuses.push_back(status_of(block));
        if (block.kind == h3_block_kind::head && record.status == 0) record.status = status_of(block);
    }
}

void add_own_head_facts(const h3_half_stream &half, h3_stream_record &record) {
    for (const h3_header_block &block : half.blocks) {
        if (block.outcome != qpack_outcome::decoded && record.headers == qpack_outcome::decoded)
            record.headers = block.outcome;
        if (block.fields.capped) record.headers_capped = true;
    }
    const h3_header_block *head = first_block(&half, h3_block_kind::head);
    if (!head) return;
    const http_head declared = declared_by(*head);
    record.content_type = declared.content_type;
    record.has_content_length =
        declared.has_content_length && !declared.content_length_invalid && !declared.content_length_conflict;
    record.content_length = declared.content_length;
    record.codings = declared.content_codings;
}

// A response to HEAD, and a 204 or 304, has no content whatever its
// content-length says (RFC 9110 sections 6.4.1 and 8.6).
bool body_expected(const h3_stream_record &record, bool server) {
    if (!server) return true;
    return record.method != "HEAD" && record.status != 204 && record.status != 304;
}

void settle_outcome(const h3_half_stream &half, bool server, h3_stream_record &record) {
    if (half.fin && record.has_content_length && body_expected(record, server) &&
        record.content_length != half.data_bytes)
        record.length_mismatch = true;
    if (half.gap_bytes > 0 || half.stop == h3_walk_stop::gap) record.outcome = h3_stream_outcome::gap;
    else if (half.data_capped || record.decoding == body_decoding::capped) record.outcome = h3_stream_outcome::capped;
    else if (half.fin) record.outcome = h3_stream_outcome::complete;
    else record.outcome = h3_stream_outcome::truncated;
}

h3_stream_record stream_record(const h3_connection_walk &walk, const h3_half_stream &half) {
    h3_stream_record record;
    record.id = half.id;
    record.push = half.push;
    record.push_id = half.push_id;
    add_request_facts(request_of(walk, half, &record.promised_on), record);
    if (!half.push) {
        auto response = walk.server.streams.find(half.id);
        add_response_facts(response == walk.server.streams.end() ? nullptr : &response->second, record);
    } else {
        add_response_facts(&half, record);
    }
    add_own_head_facts(half, record);
    record.url = url_of(record.scheme.empty() ? "https" : record.scheme, record.authority, record.path);
    record.body_bytes = half.data_bytes;
    record.gap_bytes = half.gap_bytes;
    record.body_capped = half.data_capped;
    record.stop = half.stop;
    record.stop_offset = half.stop_offset;
    record.skipped_frames = half.skipped_frames;
    return record;
}

h3_carving carve_side(file_ring &ring, const http_settings &options, const h3_connection_input &input,
                      const h3_connection_walk &walk, bool server) {
    h3_carving carving;
    const h3_side_walk &own = server ? walk.server : walk.client;
    carving.found = own.control_seen || !own.streams.empty();
    carving.server = server;
    carving.facts = own;
    carving.facts.streams.clear();
    const side_bytes bytes{input.streams, server};
    const std::string &base = server ? input.server_name_base : input.client_name_base;
    for (const auto &entry : own.streams) {
        const h3_half_stream &half = entry.second;
        h3_stream_record record = stream_record(walk, half);
        bool going_on = write_stream_objects(ring, options, base, *bytes.of(half.id), half, server, record);
        settle_outcome(half, server, record);
        carving.streams.push_back(std::move(record));
        if (!going_on || termination_requested()) {
            carving.interrupted = true;
            break;
        }
    }
    return carving;
}

}  // namespace

h3_connection_carving carve_h3_connection(file_ring &ring, const http_settings &options,
                                          const h3_connection_input &input) {
    h3_connection_carving carving;
    const h3_connection_walk walk = walk_h3_connection(input.streams);
    if (input.carve_client) carving.client = carve_side(ring, options, input, walk, false);
    if (input.carve_server) carving.server = carve_side(ring, options, input, walk, true);
    return carving;
}
