// Reading one direction's records out of its flow file: where a record
// starts, whether it is whole, and where a plausible chain of records
// starts again after bytes the capture lost. The file has holes where
// segments were never captured; a record that touches one is lost.
#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "tls/tls_hello.h"

// One direction's bytes as its flow file holds them.
struct tls_stream {
    byte_view bytes{nullptr, 0};
    const std::vector<byte_span> *holes = nullptr;  // sorted; null for none
};

enum class record_read : uint8_t {
    whole,       // header and body are there
    end,         // no byte left
    cut_at_end,  // the stream ends inside the record
    lost,        // the header is no record's, or the record touches a hole
};

struct stream_record {
    tls_record_header header;
    byte_view body{nullptr, 0};
    uint64_t offset = 0;  // of the header in the stream
    uint64_t end() const { return offset + tls_record_header_bytes + header.length; }
};

// The record at offset.
record_read read_stream_record(const tls_stream &stream, uint64_t offset, stream_record *record);

// Whether [offset, offset + len) touches a hole.
bool touches_hole(const tls_stream &stream, uint64_t offset, uint64_t len);

// Records of a protected stream: one record version, the types that may
// follow a change of keys, and at least one byte of body.
struct record_chain_rule {
    uint16_t version = 0x0303;
    bool application_data_only = false;  // TLS 1.3: every protected record says application_data
};

// The first offset at or after from where whole records of the rule follow
// one another, chain_records of them or up to the stream's end or to a
// record of the rule that runs into a hole; the stream's length when there
// is none. Bytes in holes are skipped.
uint64_t find_record_chain(const tls_stream &stream, uint64_t from, const record_chain_rule &rule);
constexpr unsigned chain_records = 3;
