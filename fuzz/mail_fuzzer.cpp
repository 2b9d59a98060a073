// libFuzzer target: arbitrary bytes as an SMTP client's direction, with
// holes where the capture lost bytes, through the walk of its commands and
// messages, then each message's header fields and encoded words; and the
// same bytes cut in two as a POP3 and an IMAP session's client and server
// directions.
// Mail carving reaches these only through whole flows, so this target
// feeds them directly.
//
// The first byte gives the holes: up to 4 of them (its low two bits), each
// at a place and length taken from the next bytes; the flow follows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mail/imap_session.h"
#include "mail/pop3_session.h"
#include "mail/smtp_session.h"
#include "mime/mime_header.h"

namespace {

// Every range lies inside the flow, in order, none empty, and they sum to length.
void check_ranges(const std::vector<byte_span> &ranges, uint64_t length, uint64_t flow_len) {
    uint64_t sum = 0, last_end = 0;
    for (const byte_span &range : ranges) {
        if (range.len == 0 || range.offset < last_end || range.offset > flow_len || range.len > flow_len - range.offset)
            __builtin_trap();
        last_end = range.offset + range.len;
        sum += range.len;
    }
    if (sum != length || ranges.size() > smtp_max_ranges) __builtin_trap();
}

// The bytes before the first NUL as the client's, the rest as the server's.
void walk_as_pop3(const uint8_t *data, size_t size) {
    const void *nul = memchr(data, 0, size);
    const size_t client_len = nul ? size_t(static_cast<const uint8_t *>(nul) - data) : size / 2;
    const size_t server_at = nul ? client_len + 1 : client_len;
    const byte_view server{data + server_at, size - server_at};
    const pop3_session session = walk_pop3(byte_view{data, client_len}, server);
    if (session.stls_offset > client_len) __builtin_trap();
    for (const pop3_message &message : session.messages) check_ranges(message.ranges, message.length, server.len);
    const imap_session imap = walk_imap(byte_view{data, client_len}, server);
    for (const imap_message &message : imap.messages)
        if (message.literal.offset > server.len || message.literal.len > server.len - message.literal.offset)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned hole_count = data[0] & 3;
    size_t at = 1;
    std::vector<uint16_t> hole_bytes;
    for (unsigned i = 0; i < hole_count && at + 2 <= size; i++, at += 2) hole_bytes.push_back(uint16_t(data[at] << 8 | data[at + 1]));
    std::string flow(reinterpret_cast<const char *>(data + at), size - at);
    // Holes as the flow file has them: sorted, apart, zeros in the file.
    std::vector<byte_span> holes;
    uint64_t next_free = 0;
    for (uint16_t spec : hole_bytes) {
        const uint64_t offset = next_free + (spec >> 6), len = (spec & 63) + 1;
        if (offset + len > flow.size()) break;
        for (uint64_t i = offset; i < offset + len; i++) flow[size_t(i)] = '\0';
        holes.push_back(byte_span{offset, len});
        next_free = offset + len + 1;
    }
    const byte_view bytes{reinterpret_cast<const uint8_t *>(flow.data()), flow.size()};
    const smtp_session session = walk_smtp_client(bytes, holes);
    if (session.starttls_offset > bytes.len) __builtin_trap();
    for (const smtp_message &message : session.messages) {
        check_ranges(message.ranges, message.length, bytes.len);
        std::string head;
        for (const byte_span &range : message.ranges)
            if (head.size() < 4096) head.append(flow, size_t(range.offset), size_t(range.len));
        bool ended = false;
        const std::string_view block = mime_header_block(head, 4096, &ended);
        for (const char *field : {"From", "To", "Subject"}) {
            const std::string value = mime_header_field(block, field);
            if (value.size() > mime_max_field_bytes) __builtin_trap();
            (void)decode_encoded_words(value);
        }
    }
    walk_as_pop3(data, size);
    return 0;
}
