// Carving of every HTTP/1.x message of a flow (-AO): each message's header,
// body and decoded body become files named after the flow and the
// message's index, and their facts become values for the flow's record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "flow/stream_coverage.h"
#include "http/content_decoders.h"
#include "http/http_framing.h"
#include "http/http_settings.h"
#include "http/served_names.h"
#include "output/object_file.h"

class file_ring;
class output_directory;

// What became of decoding a body, as the records name it.
enum class body_decoding : uint8_t {
    not_tried,  // no coding to undo: the records say nothing
    complete,   // the decoder's own statuses (decode_status) ...
    truncated,
    corrupt,
    capped,
    unsupported_coding,
    write_failed,
    no_memory,    // ... up to here
    gap,          // the body runs into bytes the capture never had
    interrupted,  // the run was asked to end while it was decoded
    not_written,  // the decoded file could not be opened
};
body_decoding body_decoding_of(decode_status status);
// "gap", "capped"; "" for not_tried.
const char *body_decoding_name(body_decoding outcome);

// What a MIME part's own header said of it, for an object of role "part".
struct mime_part_facts {
    std::string index;              // "2", "2.1" within a nested multipart
    std::string form_name;          // Content-Disposition's name (a form field's)
    std::string file_name;          // its filename, as sent
    std::string content_type;       // its Content-Type, without parameters
    std::string transfer_encoding;  // its Content-Transfer-Encoding, as given
    std::string content_range;      // a byterange's Content-Range
    const char *decoding = "";      // what undoing the transfer encoding came to; "" when none applied
    bool head_cut = false;          // no blank line ended its header block
    const char *walk_end = "";      // how the walk of the multipart body ended ("complete", "unterminated")
};

// How the walk of a multipart body ended, for the body's facts: a body
// declared multipart whose boundary never shows says so.
struct multipart_summary {
    const char *end = "";  // "complete", "unterminated", "no_first_boundary", "too_many_parts"; "" for no walk
    uint64_t parts = 0;    // part objects made
};

// One object file of a message and what it holds.
struct carved_object {
    carved_object() = default;
    carved_object(const char *role_, object_entry file_) : role(role_), file(std::move(file_)) {}
    const char *role = "";  // "header", "body", "decoded" or "part"
    object_entry file;
    mime_part_facts part;  // for a part of a multipart body
    // What the capture supplied of the bytes it was carved from: damaged()
    // when they touch a hole or a cut, and then the object's record says so.
    coverage_facts coverage;
};

// One message and the objects carved from it.
struct carved_message {
    unsigned index = 0;  // N in <flow>-HTTP-N, from 1 in the flow's order
    http_head head;      // what its header declares
    body_framing framing = body_framing::none;
    bool interim = false;               // a 1xx response
    bool head_after_gap = false;        // found after a hole: messages before it may be lost
    bool paired = false;                // the request it answers is known
    request_facts request;              // that request, when paired
    uint64_t body_bytes = 0;            // body bytes the flow holds, chunked framing taken off
    uint64_t body_missing = 0;          // declared body bytes the flow does not hold
    uint64_t body_gap_bytes = 0;        // body bytes in holes: never captured, zeros in the file
    bool body_truncated = false;        // the flow ends before the body does
    const char *body_damage = nullptr;  // why the body is incomplete; null when it is whole
    std::vector<std::string> codings;   // content and transfer codings to undo, in the order applied
    body_decoding decoding = body_decoding::not_tried;
    url_parts url;                // where the request went (its own, or the one answered)
    multipart_summary multipart;  // of a multipart body's walk
    std::vector<carved_object> objects;
};

// Everything carved from one flow.
struct http_carving {
    std::vector<carved_message> messages;     // kept only when no sink took them
    uint64_t message_count = 0;               // messages carved
    bool starts_with_request = false;         // the first of them is a request
    walk_stop stop = walk_stop::end_of_flow;  // why the walk ended
    uint64_t stop_offset = 0;                 // where in the flow file
    bool interrupted = false;                 // a termination request cut the carving short
    unsigned gaps_skipped = 0;                // holes passed to reach a message after them
};

// What the flow-end extraction steps leave for the flow's record.
struct flow_objects {
    std::vector<object_entry> split;  // -AH: the first response's header, body, gunzipped body
    http_carving carving;             // -AO
};

// Receives each carved message as it is made; the carving keeps none of
// those it hands on, so a flow of a million messages needs memory for one.
typedef std::function<void(const carved_message &message)> carved_message_sink;

// Where the HTTP stage hands what it makes while it makes it, in the order
// of the flow's record.
struct http_object_sink {
    std::function<void(const std::vector<object_entry> &entries)> split;  // -AH, before any message
    carved_message_sink message;                                          // -AO, one at a time
};

// Carves every message of the flow file at flow_path, mapped as flow, and
// hands each to each (kept in the result's messages when each is empty).
// requests are the other direction's requests, when known, for pairing
// responses. split_body, when given, is an object written whole from a
// range of the flow (the first response's -HTTPBODY): a body of exactly
// that range is the same bytes, and takes its digests.
http_carving carve_http_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                 const mapped_flow &flow, const request_source *requests,
                                 const carved_message_sink &each, const object_entry *split_body = nullptr);
http_carving carve_http_messages(file_ring &ring, const http_settings &options, const std::string &flow_path,
                                 const mapped_flow &flow, const std::vector<request_facts> *requests);

// The requests of a flow file, read one at a time as pairing asks for them.
class request_stream {
public:
    // No requests when the file cannot be mapped.
    request_stream(file_ring &ring, const std::string &path);
    // The source of the file's requests; valid as long as the stream.
    const request_source *source() const { return &next_request; }

private:
    request_stream(const request_stream &) = delete;
    request_stream &operator=(const request_stream &) = delete;
    mapped_flow flow;
    message_walker walker;
    request_source next_request;
};

// The entry of an object file once it is written: finished when it was
// opened, else the refusal, which still names it.
carved_object closed_object(const char *role, object_file &file, const std::string &name, uint64_t offset);

// Feeds a body's pieces of the mapped bytes at base to the decoder, up to
// the first hole, looking for a termination request every few MiB, and
// finishes it: the outcome (gap at a hole; interrupted, unfinished, with
// *interrupted set).
body_decoding feed_body_decoder(body_decoder &decoder, const uint8_t *base, const std::vector<byte_span> &pieces,
                                const std::vector<byte_span> &holes, bool *interrupted);

// Writes a head's text (when it has any) as the object name, adding its
// entry with the role to objects; offset is where the head starts.
void write_text_object(file_ring &ring, const std::string &name, const std::string &text, uint64_t offset,
                       const char *role, std::vector<carved_object> &objects);

// Writes the body of a message that came in pieces of the mapped bytes at
// base (HTTP/2 and HTTP/3 DATA) as the object name, its holes left as
// holes, and adds its entry to objects; offset is where it starts. False
// when the copy stopped early.
bool write_body_object(file_ring &ring, const http_settings &options, const std::string &name, const uint8_t *base,
                       const std::vector<byte_span> &pieces, const std::vector<byte_span> &holes, uint64_t offset,
                       std::vector<carved_object> &objects);

// What decoding such a body of its content codings made.
struct decoded_body {
    body_decoding decoding = body_decoding::not_tried;
    uint64_t decoded_bytes = 0;
};

// Decodes such a body of the codings (in the order applied) into the
// object name, adding its entry to objects; no object when a coding is
// unknown. False when a termination request cut it short.
bool write_decoded_object(file_ring &ring, const http_settings &options, const std::string &name,
                          const std::vector<std::string> &codings, const uint8_t *base,
                          const std::vector<byte_span> &pieces, const std::vector<byte_span> &holes,
                          std::vector<carved_object> &objects, decoded_body *result);

// Appends one field of a head that came as fields (HTTP/2, HTTP/3) to the
// text of its head file: "name: value" ended by CR LF, with CR, LF, NUL and
// the backslash inside the name or value written as \xNN, so every line is
// one field and reads back to its bytes.
void append_field_line(std::string &text, const std::string &name, const std::string &value);

// Whether a flow's bytes start with a response's status line.
bool starts_with_response(byte_view flow);

// Removes the objects an earlier run derived from a flow file of this path
// (-HTTP, -HTTPBODY, -HTTPBODY-GZIP, -HTTP-N...): called when a flow file
// an earlier run left with data in it is emptied to be written anew, so no
// stale object sits beside new evidence. Symlinks are removed, never
// followed.
void remove_stale_http_objects(const output_directory &directory, const std::string &flow_path);
