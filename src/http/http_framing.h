// HTTP/1.x message framing over the bytes of one direction of a connection
// (RFC 9112): where each request or response starts, what its header says,
// and which bytes are its body. Pure functions over bytes: nothing here
// reads a file or allocates per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"

// What a header block declares, as far as framing and the report need it.
struct http_head {
    bool is_request = false;
    int version_minor = 1;            // HTTP/1.0 or HTTP/1.1
    std::string method;               // request line: method token
    std::string target;               // request line: request-target, as sent
    int status = 0;                   // status line: 3-digit code
    std::string host;                 // Host field, as sent
    std::string content_type;         // Content-Type field, as sent
    std::string content_disposition;  // Content-Disposition field, as sent
    std::string content_range;        // Content-Range field, as sent (a 206's)
    bool has_content_length = false;
    uint64_t content_length = 0;                // the declared body length, bytes
    bool content_length_conflict = false;       // Content-Length values differ
    bool content_length_invalid = false;        // a value that is no decimal number
    std::vector<std::string> transfer_codings;  // lower case, in the order applied
    std::vector<std::string> content_codings;   // lower case, in the order applied
    bool upgrade = false;                       // an Upgrade field is present
    size_t header_len = 0;                      // start line and fields, through the last field line's end
    size_t head_len = 0;                        // header_len plus the blank line: the body starts here
};

enum class head_outcome {
    ok,             // a complete header block
    not_a_message,  // the bytes do not start with a request or status line
    incomplete,     // a start line, but the data ends before the blank line
    too_long,       // no blank line within max_head_bytes
};

const size_t max_head_bytes = 65536;  // a longer header block is taken as no message

// Parses the header block at the start of data.
head_outcome parse_head(byte_view data, http_head *head);

// Notes one field in what the head declares, as a field line of the header
// block would: for heads that come as fields (HTTP/3's field sections).
void take_head_field(byte_view name, byte_view value, http_head *head);

// True only when a flow that begins with `start` (the whole flow when
// `whole`) cannot begin with a request or a response after its leading
// empty lines, so that walking it finds no message. False whenever these
// bytes leave it open.
bool cannot_start_message(byte_view start, bool whole);

// Why the walk over a flow stopped before its end, or that it did not.
enum class walk_stop {
    end_of_flow,          // every byte belongs to a message
    not_a_message,        // bytes that are no request or status line
    incomplete_head,      // the flow ends inside a header block
    head_too_long,        // a header block without end
    conflicting_length,   // Content-Length values that differ
    invalid_length,       // a Content-Length that is no number
    invalid_chunked,      // chunked framing that cannot be read
    bad_transfer_coding,  // a request whose final transfer coding is not chunked
    body_truncated,       // the flow ends inside a body
    tunnel,               // a CONNECT: what follows is no HTTP
    upgrade,              // 101 Switching Protocols: what follows is another protocol
    gap,                  // a message would start in bytes the capture never had, and none follows
};
const char *walk_stop_name(walk_stop stop);

enum class body_framing {
    none,             // no body
    content_length,   // Content-Length bytes
    chunked,          // the chunked transfer coding
    close_delimited,  // to the end of the flow (responses only)
};
const char *body_framing_name(body_framing framing);

// The request a response answers, as far as its framing depends on it.
struct request_facts {
    std::string method;
    std::string target;
    std::string host;  // its Host field, as sent
};

// One message found in the flow.
struct http_message {
    uint64_t offset = 0;  // first byte of the start line in the flow
    http_head head;
    body_framing framing = body_framing::none;
    byte_span body_wire;                 // the body with its framing, as far as the flow holds it
    std::vector<byte_span> body_pieces;  // the body's bytes without the chunked framing
    uint64_t body_missing = 0;           // declared body bytes past the end of the flow
    bool body_truncated = false;         // the flow ends before the body does
    bool interim = false;                // a 1xx response: the final response follows
    int paired_request = -1;             // index of the request it answers, -1 when unknown
    request_facts request;               // that request, when paired
    bool after_gap = false;              // found after skipping a hole: messages before it may be lost
};

struct walk_result {
    std::vector<http_message> messages;
    walk_stop stop = walk_stop::end_of_flow;
    uint64_t stop_offset = 0;   // where the walk stopped
    unsigned gaps_skipped = 0;  // holes the walk went past to a message after them
};

// Hands the other direction's next request, in order; false when there
// are no more.
typedef std::function<bool(request_facts *request)> request_source;
// The requests of list, in order; list must outlive the source.
request_source requests_in(const std::vector<request_facts> &list);

// Walks the messages of a flow from its start, one at a time, so that what
// is kept of them is one message whatever the flow holds. requests, when
// given, are the other direction's requests: each final response is paired
// with the next one, and a response to HEAD has no body. holes are the
// stretches the capture never filled, sorted. Where a message would start
// in one, or at a zero byte (what a lost segment leaves inside a block the
// file system keeps), the walk goes on at the next written stretch where a
// message starts, if there is one, and pairs no further response (what
// the gap swallowed is unknown).
class message_walker {
public:
    message_walker(byte_view flow, const request_source *requests, const std::vector<byte_span> &holes);
    // The walker keeps a reference to the holes: a temporary list would die first.
    message_walker(byte_view flow, const request_source *requests, std::vector<byte_span> &&holes) = delete;
    // The next message; false when the walk has ended.
    bool next(http_message *m);
    // The walk has ended, perhaps with the message next() just gave.
    bool ended() const { return done; }
    walk_stop stop() const { return why_stopped; }
    uint64_t stop_offset() const { return where_stopped; }  // where the walk stopped, or is
    unsigned gaps_skipped() const { return gaps; }          // gaps gone past to a message after them

private:
    bool find_next_start();
    bool head_starts_at(uint64_t at, uint64_t limit);
    uint64_t message_after_gap(uint64_t at, uint64_t until);
    bool frame_chunked_body(http_message &m, uint64_t start);
    bool touches_hole(const byte_span &span) const;
    bool resumes_after_lost_body();
    bool loss_at(uint64_t at) const;
    uint64_t past_loss(uint64_t at) const;
    uint64_t chunk_chain_after(uint64_t from, uint64_t limit);
    bool take_request(http_message &m);
    bool choose_framing(http_message &m);
    bool frame_body(http_message &m);
    bool goes_on_after(const http_message &m);

    byte_view flow;
    const request_source *requests;
    const std::vector<byte_span> &holes;
    uint64_t offset = 0;  // where the next message may start
    bool done = false;
    bool after_gap = false;       // a gap was skipped: messages may be missing on either side
    bool requests_ended = false;  // the source had no more
    size_t requests_taken = 0;
    walk_stop why_stopped = walk_stop::end_of_flow;
    uint64_t where_stopped = 0;
    unsigned gaps = 0;
    uint64_t messages_found = 0;
    unsigned failed_resumes_left = 64;  // places after a gap that looked like a message and were none
    bool resumes_spent = false;         // one more such place came: no search after a gap goes on
    bool body_lost = false;             // the last message's body took in a hole: its end may be wrong
};

// Every message of the flow at once, as message_walker finds them; for
// flows known to be small (tests, a first look).
walk_result walk_messages(byte_view flow, const std::vector<request_facts> *requests,
                          const std::vector<byte_span> &holes);

const size_t max_chunk_line_bytes = 4096;  // a chunk-size line with extensions, or a trailer line

// The chunked body at the start of data (RFC 9112 section 7.1): its data
// pieces (offsets from data's start) and the length of the framing,
// trailers included. False when the framing is damaged, a line longer than
// max_line_bytes included; *complete tells a body cut short by the end of
// data from one read to its last chunk.
bool frame_chunked(byte_view data, std::vector<byte_span> *pieces, uint64_t *wire_len, bool *complete,
                   size_t max_line_bytes = max_chunk_line_bytes);

// The first CR LF CR LF in data with at least one byte after it, by the
// offset of its first CR: the end of a header block as the first-response
// split (-AH) has always found it, where only CR LF ends a line and a
// blank line that ends the data is not found. False when there is none.
bool find_crlf_blank_line(byte_view data, size_t *offset);

// Whether the last Transfer-Encoding field of a header block (start line
// and field lines) names chunked as its last list item, compared without
// regard to case: the first-response split's reading, which takes no
// notice of earlier fields, parameters or identity codings.
bool last_transfer_coding_is_chunked(byte_view header);

// The hex digits of a chunk-size at the start of line: their value and
// count. False when there is none or the value overflows.
bool read_chunk_size(byte_view line, uint64_t *size, size_t *digits);
