// A stretch of a file's bytes by offset and length: what carvers take out
// of a flow file and what its holes are made of.
#pragma once

#include <cstdint>

// [offset, offset + len)
struct byte_span {
    uint64_t offset = 0;
    uint64_t len = 0;
    uint64_t end() const { return offset + len; }
};
