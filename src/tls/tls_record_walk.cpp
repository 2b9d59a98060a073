#include "tls/tls_record_walk.h"

#include <algorithm>

namespace {

// The first hole that ends after offset.
const byte_span *hole_after(const tls_stream &stream, uint64_t offset) {
    if (!stream.holes) return nullptr;
    auto hole = std::lower_bound(stream.holes->begin(), stream.holes->end(), offset,
                                 [](const byte_span &h, uint64_t at) { return h.end() <= at; });
    return hole == stream.holes->end() ? nullptr : &*hole;
}

bool follows_rule(const tls_record_header &header, const record_chain_rule &rule) {
    if (header.legacy_version != rule.version || header.length == 0) return false;
    if (rule.application_data_only) return header.content_type == tls_content_type::application_data;
    return header.content_type >= tls_content_type::change_cipher_spec &&
           header.content_type <= tls_content_type::application_data;
}

// A header of the rule whose record runs into a hole: the chain before it
// ends at another loss, as it may end at the stream's end. A record
// between two losses is then opened too, not lost with them.
bool header_before_loss(const tls_stream &stream, uint64_t offset, const record_chain_rule &rule) {
    if (offset >= stream.bytes.len || touches_hole(stream, offset, tls_record_header_bytes)) return false;
    tls_record_header header;
    if (read_tls_record_header(stream.bytes.from(size_t(offset)), &header) != tls_parse_error::none) return false;
    return follows_rule(header, rule) && touches_hole(stream, offset, tls_record_header_bytes + header.length);
}

bool chain_starts_at(const tls_stream &stream, uint64_t offset, const record_chain_rule &rule) {
    for (unsigned n = 0; n < chain_records; n++) {
        stream_record record;
        record_read read = read_stream_record(stream, offset, &record);
        if (read == record_read::end) return n > 0;
        if (read == record_read::lost && n > 0) return header_before_loss(stream, offset, rule);
        if (read != record_read::whole || !follows_rule(record.header, rule)) return false;
        offset = record.end();
    }
    return true;
}

}  // namespace

bool touches_hole(const tls_stream &stream, uint64_t offset, uint64_t len) {
    const byte_span *hole = hole_after(stream, offset);
    return hole && hole->offset < offset + len;
}

record_read read_stream_record(const tls_stream &stream, uint64_t offset, stream_record *record) {
    if (offset >= stream.bytes.len) return record_read::end;
    if (touches_hole(stream, offset, tls_record_header_bytes)) return record_read::lost;
    byte_view rest = stream.bytes.from(size_t(offset));
    record->offset = offset;
    tls_parse_error error = read_tls_record_header(rest, &record->header);
    if (error == tls_parse_error::incomplete) return record_read::cut_at_end;
    if (error != tls_parse_error::none) return record_read::lost;
    const size_t body_len = record->header.length;
    if (!rest.has(tls_record_header_bytes, body_len)) return record_read::cut_at_end;
    if (touches_hole(stream, offset, tls_record_header_bytes + body_len)) return record_read::lost;
    record->body = byte_view{rest.data + tls_record_header_bytes, body_len};
    return record_read::whole;
}

uint64_t find_record_chain(const tls_stream &stream, uint64_t from, const record_chain_rule &rule) {
    uint64_t at = from;
    while (at < stream.bytes.len) {
        const byte_span *hole = hole_after(stream, at);
        if (hole && hole->offset <= at) {
            at = hole->end();
            continue;
        }
        if (chain_starts_at(stream, at, rule)) return at;
        at++;
    }
    return stream.bytes.len;
}
