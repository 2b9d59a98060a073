// Carving of HTTP/1.x messages into object files, at flow end.
#include "http/http_objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/termination.h"
#include "flow/range_coverage.h"
#include "http/mime_parts.h"
#include "http/served_names.h"
#include "output/file_ring.h"
#include "output/output_directory.h"

namespace {

const size_t decode_chunk_bytes = size_t(4) << 20;  // coded bytes between two looks at a termination request

std::string object_name(const std::string &flow_path, unsigned index, const char *suffix) {
    return flow_path + "-HTTP-" + std::to_string(index) + suffix;
}

// The codings to undo, in the order the sender applied them: content
// codings first, then transfer codings other than the final chunked
// (RFC 9112 section 6.1).
std::vector<std::string> applied_codings(const http_head &head) {
    std::vector<std::string> codings = head.content_codings;
    size_t transfer = head.transfer_codings.size();
    if (transfer > 0 && head.transfer_codings.back() == "chunked") transfer--;
    codings.insert(codings.end(), head.transfer_codings.begin(), head.transfer_codings.begin() + long(transfer));
    return codings;
}

file_gaps gaps_of(const mapped_flow &flow) { return file_gaps{&flow.holes, &flow.cuts, flow.holes_bounded}; }

void write_header(file_ring &ring, const std::string &flow_path, const mapped_flow &flow, const http_message &m,
                  carved_message &carved) {
    std::string name = object_name(flow_path, carved.index, "");
    object_file file(ring, name);
    if (file.open()) file.write(flow.bytes.data + m.offset, m.head.header_len);
    carved.objects.push_back(closed_object("header", file, name, m.offset));
    carved.objects.back().coverage = range_coverage({byte_span{m.offset, m.head.header_len}}, gaps_of(flow));
}

bool write_body(file_ring &ring, const http_settings &options, const std::string &flow_path, const mapped_flow &flow,
                const http_message &m, carved_message &carved, const object_entry *split_body) {
    std::string name = object_name(flow_path, carved.index, "-BODY");
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    if (split_body && m.body_pieces.size() == 1 && m.body_pieces[0].offset == split_body->file_offset &&
        m.body_pieces[0].len == split_body->len)
        file.take_digests_of(*split_body);
    bool whole = true;
    if (file.open()) {
        for (const byte_span &piece : m.body_pieces)
            if (!file.copy_sparse(flow.bytes.data, piece, flow.holes)) {
                whole = false;
                break;
            }
    }
    carved.objects.push_back(closed_object("body", file, name, m.body_wire.offset));
    carved.objects.back().coverage = range_coverage(m.body_pieces, gaps_of(flow));
    return whole && !carved.objects.back().file.interrupted;
}

bool write_decoded(file_ring &ring, const http_settings &options, const std::string &flow_path, const mapped_flow &flow,
                   const http_message &m, carved_message &carved) {
    const uint64_t max_decoded_bytes = options.max_decoded_body_bytes;
    std::vector<content_coding> codings;
    for (const std::string &name : carved.codings) codings.push_back(coding_from_name(name));
    if (std::find(codings.begin(), codings.end(), content_coding::unknown) != codings.end()) {
        carved.decoding = body_decoding::unsupported_coding;
        return true;
    }
    std::string name = object_name(flow_path, carved.index, "-BODY-DECODED");
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    bool interrupted = false;
    if (file.open()) {
        body_decoder decoder(codings, max_decoded_bytes,
                             [&file](const uint8_t *data, size_t len) { return file.write(data, len); });
        carved.decoding = feed_body_decoder(decoder, flow.bytes.data, m.body_pieces, flow.holes, &interrupted);
    } else {
        carved.decoding = body_decoding::not_written;
    }
    carved.objects.push_back(closed_object("decoded", file, name, 0));
    carved.objects.back().file.interrupted = interrupted;
    return !interrupted;
}

// stop: why the walk ended with this message, end_of_flow when it did not.
const char *body_damage(const carved_message &carved, walk_stop stop) {
    if (carved.body_gap_bytes > 0) return "gap";
    if (carved.body_missing > 0) return "truncated";
    if (stop == walk_stop::invalid_chunked) return walk_stop_name(stop);
    if (carved.body_truncated) return "truncated";
    return nullptr;
}

carved_message facts_of(const http_message &m, unsigned index, const mapped_flow &flow) {
    carved_message carved;
    carved.index = index;
    carved.head = m.head;
    carved.framing = m.framing;
    carved.interim = m.interim;
    carved.head_after_gap = m.after_gap;
    if (m.paired_request >= 0) {
        carved.paired = true;
        carved.request = m.request;
    }
    for (const byte_span &piece : m.body_pieces) {
        carved.body_bytes += piece.len;
        carved.body_gap_bytes += bytes_in_holes(flow.holes, piece);
    }
    carved.body_missing = m.body_missing;
    carved.body_truncated = m.body_truncated;
    carved.codings = applied_codings(m.head);
    return carved;
}

// Where the message's request went, and the name its content was sent
// under: a response's Content-Disposition, else the request's last path
// segment. The object holding the content as sent (the decoded body, else
// a body without codings) is checked against the declared Content-Type.
void name_objects(const http_settings &options, const http_message &m, carved_message &carved) {
    const request_facts *request = carved.paired ? &carved.request : nullptr;
    const std::string &host = m.head.is_request ? m.head.host : request ? request->host : std::string();
    const std::string &target = m.head.is_request ? m.head.target : request ? request->target : std::string();
    carved.url = url_of(options.url_scheme, host, target);
    const std::string name = served_name(m.head.content_disposition, target);
    for (carved_object &object : carved.objects) {
        if (strcmp(object.role, "header") == 0) continue;
        object.file.served_name = name;
        const bool holds_content = strcmp(object.role, "decoded") == 0 || carved.codings.empty();
        if (holds_content)
            object.file.type_contradicted = declared_type_contradicted(m.head.content_type, object.file.type.mime_type);
    }
}

// Writes the message's objects; false when a termination request cut them short.
bool write_objects(file_ring &ring, const http_settings &options, const std::string &flow_path, const mapped_flow &flow,
                   const http_message &m, carved_message &carved, const object_entry *split_body) {
    write_header(ring, flow_path, flow, m, carved);
    if (m.body_pieces.empty()) {
        name_objects(options, m, carved);
        return true;
    }
    bool going_on = write_body(ring, options, flow_path, flow, m, carved, split_body);
    if (going_on && !carved.codings.empty() && options.decode_bodies)
        going_on = write_decoded(ring, options, flow_path, flow, m, carved);
    name_objects(options, m, carved);
    if (going_on && options.decode_bodies)
        going_on = carve_mime_parts(ring, options, m.head.content_type, !carved.codings.empty(), carved.objects,
                                    &carved.multipart);
    return going_on;
}

}  // namespace

carved_object closed_object(const char *role, object_file &file, const std::string &name, uint64_t offset) {
    if (file.is_open()) return carved_object{role, file.finish(offset)};
    object_entry entry = file.refusal();
    entry.name = name;
    entry.file_offset = offset;
    return carved_object{role, entry};
}

// A hole is bytes the capture never had: reading it would only fault zero
// pages in to feed the decoder garbage.
body_decoding feed_body_decoder(body_decoder &decoder, const uint8_t *base, const std::vector<byte_span> &pieces,
                                const std::vector<byte_span> &holes, bool *interrupted) {
    for (const byte_span &piece : pieces) {
        uint64_t usable = bytes_before_hole(holes, piece);
        for (uint64_t at = 0; at < usable; at += decode_chunk_bytes) {
            if (termination_requested()) {
                *interrupted = true;
                return body_decoding::interrupted;
            }
            size_t take = size_t(std::min<uint64_t>(usable - at, decode_chunk_bytes));
            if (!decoder.feed(byte_view{base + piece.offset + at, take})) return body_decoding_of(decoder.finish());
        }
        if (usable < piece.len) {
            decode_status status = decoder.finish();
            return status == decode_status::truncated ? body_decoding::gap : body_decoding_of(status);
        }
    }
    return body_decoding_of(decoder.finish());
}

body_decoding body_decoding_of(decode_status status) {
    switch (status) {
    case decode_status::complete: return body_decoding::complete;
    case decode_status::truncated: return body_decoding::truncated;
    case decode_status::corrupt: return body_decoding::corrupt;
    case decode_status::capped: return body_decoding::capped;
    case decode_status::unsupported: return body_decoding::unsupported_coding;
    case decode_status::sink_failed: return body_decoding::write_failed;
    case decode_status::no_memory: return body_decoding::no_memory;
    }
    return body_decoding::corrupt;
}

const char *body_decoding_name(body_decoding outcome) {
    switch (outcome) {
    case body_decoding::not_tried: return "";
    case body_decoding::complete: return "complete";
    case body_decoding::truncated: return "truncated";
    case body_decoding::corrupt: return "corrupt";
    case body_decoding::capped: return "capped";
    case body_decoding::unsupported_coding: return "unsupported_coding";
    case body_decoding::write_failed: return "write_failed";
    case body_decoding::no_memory: return "no_memory";
    case body_decoding::gap: return "gap";
    case body_decoding::interrupted: return "interrupted";
    case body_decoding::not_written: return "not_written";
    }
    return "";
}

void write_text_object(file_ring &ring, const std::string &name, const std::string &text, uint64_t offset,
                       const char *role, std::vector<carved_object> &objects) {
    if (text.empty()) return;
    object_file file(ring, name);
    if (file.open()) file.write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    objects.push_back(closed_object(role, file, name, offset));
}

bool write_body_object(file_ring &ring, const http_settings &options, const std::string &name, const uint8_t *base,
                       const std::vector<byte_span> &pieces, const std::vector<byte_span> &holes, uint64_t offset,
                       std::vector<carved_object> &objects) {
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    bool whole = true;
    if (file.open()) {
        for (const byte_span &piece : pieces)
            if (!file.copy_sparse(base, piece, holes)) {
                whole = false;
                break;
            }
    }
    objects.push_back(closed_object("body", file, name, offset));
    return whole && !objects.back().file.interrupted;
}

bool write_decoded_object(file_ring &ring, const http_settings &options, const std::string &name,
                          const std::vector<std::string> &codings, const uint8_t *base,
                          const std::vector<byte_span> &pieces, const std::vector<byte_span> &holes,
                          std::vector<carved_object> &objects, decoded_body *result) {
    std::vector<content_coding> applied;
    for (const std::string &coding : codings) applied.push_back(coding_from_name(coding));
    if (std::find(applied.begin(), applied.end(), content_coding::unknown) != applied.end()) {
        result->decoding = body_decoding::unsupported_coding;
        return true;
    }
    object_file file(ring, name);
    if (options.identify_objects) file.identify_type();
    bool interrupted = false;
    if (file.open()) {
        body_decoder decoder(applied, options.max_decoded_body_bytes,
                             [&file](const uint8_t *data, size_t len) { return file.write(data, len); });
        result->decoding = feed_body_decoder(decoder, base, pieces, holes, &interrupted);
        result->decoded_bytes = decoder.decoded_bytes();
    } else {
        result->decoding = body_decoding::not_written;
    }
    objects.push_back(closed_object("decoded", file, name, 0));
    objects.back().file.interrupted = interrupted;
    return !interrupted;
}

void append_field_line(std::string &text, const std::string &name, const std::string &value) {
    static const char hex[] = "0123456789abcdef";
    auto append = [&text](const std::string &bytes) {
        for (char c : bytes) {
            if (c == '\r' || c == '\n' || c == '\0' || c == '\\') {
                text += "\\x";
                text += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
                text += hex[static_cast<unsigned char>(c) & 0xf];
            } else {
                text += c;
            }
        }
    };
    append(name);
    text += ": ";
    append(value);
    text += "\r\n";
}

bool starts_with_response(byte_view flow) { return flow.len >= 9 && memcmp(flow.data, "HTTP/1.", 7) == 0; }

// flow is made before walker, which walks what it mapped. The requests end
// at the first gap in their direction.
request_stream::request_stream(file_ring &ring, const std::string &path)
    : walker(flow.map(ring, path) ? flow.bytes : byte_view{nullptr, 0}, nullptr, flow.holes) {
    next_request = [this](request_facts *request) {
        http_message m;
        while (walker.next(&m)) {
            // Requests after a gap would be paired with the answers to the
            // ones it swallowed.
            if (m.after_gap) return false;
            if (!m.head.is_request) continue;
            *request = request_facts{m.head.method, m.head.target, m.head.host};
            return true;
        }
        return false;
    };
}

http_carving carve_http_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                 const mapped_flow &flow, const request_source *requests,
                                 const carved_message_sink &each, const object_entry *split_body) {
    http_carving carving;
    message_walker walker(flow.bytes, requests, flow.holes);
    http_message m;
    while (walker.next(&m)) {
        carved_message carved = facts_of(m, unsigned(++carving.message_count), flow);
        if (carving.message_count == 1) carving.starts_with_request = m.head.is_request;
        carved.body_damage = body_damage(carved, walker.ended() ? walker.stop() : walk_stop::end_of_flow);
        bool going_on = write_objects(ring, options, flow_path, flow, m, carved, split_body);
        if (each) each(carved);
        else carving.messages.push_back(std::move(carved));
        if (!going_on || termination_requested()) {
            carving.interrupted = true;
            break;
        }
    }
    carving.stop = walker.stop();
    carving.stop_offset = walker.stop_offset();
    carving.gaps_skipped = walker.gaps_skipped();
    return carving;
}

http_carving carve_http_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                 const mapped_flow &flow, const std::vector<request_facts> *requests) {
    request_source from_list = requests ? requests_in(*requests) : request_source();
    return carve_http_messages(ring, options, flow_path, flow, requests ? &from_list : nullptr, nullptr);
}

// Objects of one index come and go together, so the first index with none
// of its three names ends the search: an unlink per name, no directory
// listing, whatever the size of the output directory.
void remove_stale_http_objects(const output_directory &directory, const std::string &flow_path) {
    for (const char *suffix : {"-HTTP", "-HTTPBODY", "-HTTPBODY-GZIP"}) directory.remove_entry(flow_path + suffix);
    for (unsigned index = 1;; index++) {
        bool any = false;
        // -BODY-JOINED: the ranges a run joined, named after their first piece.
        for (const char *suffix : {"", "-BODY", "-BODY-DECODED", "-BODY-JOINED"})
            any |= directory.remove_entry(object_name(flow_path, index, suffix));
        for (const char *suffix : {"-BODY", "-BODY-DECODED"})
            remove_stale_mime_parts(directory, object_name(flow_path, index, suffix));
        if (!any) break;
    }
}
