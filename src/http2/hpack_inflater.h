// HPACK (RFC 7541) decoding of one direction's header blocks, through
// libnghttp2's standalone inflater. One inflater per direction is fed every
// header block of that direction in order, also of streams nobody carves,
// since each block may change the dynamic table the next ones refer to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

struct nghttp2_hd_inflater;

// The most dynamic table a peer may make us keep (SETTINGS_HEADER_TABLE_SIZE
// above it is honoured only up to here): an encoder that uses more is a
// decoding failure, not memory.
const uint32_t hpack_max_table_bytes = 1 << 20;
// Decoded name and value bytes kept of one header block; the rest of the
// block is still decoded, for the table, but not kept.
const size_t hpack_max_kept_block_bytes = 256 << 10;

struct h2_header_field {
    std::string name;
    std::string value;
};

// The fields of one header block, in order.
struct h2_header_list {
    std::vector<h2_header_field> fields;
    size_t kept_bytes = 0;  // names and values held in fields
    bool capped = false;    // fields past hpack_max_kept_block_bytes were dropped
};

class hpack_inflater {
public:
    hpack_inflater();
    ~hpack_inflater();
    // False when the library could not make its inflater.
    bool ready() const { return inflater != nullptr; }
    // The table size the peer's SETTINGS allow, up to hpack_max_table_bytes;
    // between blocks only.
    bool set_table_limit(uint32_t table_bytes);
    // Decodes the next fragment of the current block into fields; final
    // marks the block's last. False once decoding failed: the table is
    // then unknown and the inflater is of no further use.
    bool feed(byte_view fragment, bool final, h2_header_list *fields);
    // Why decoding failed: the library's text; null while it has not.
    const char *failure() const { return failure_text; }

private:
    hpack_inflater(const hpack_inflater &) = delete;
    hpack_inflater &operator=(const hpack_inflater &) = delete;

    nghttp2_hd_inflater *inflater = nullptr;
    const char *failure_text = nullptr;
};
