// The plain LZ77 of MS-XCA (Samba calls it LZXpress), one of the
// algorithms an SMB 3.1.1 compression transform may use: 32-bit flag words,
// a literal per clear bit, and per set bit a match of a 13-bit offset and
// a length that grows through a shared half byte, one byte, two and four.
// A pure function over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_view.h"

enum class lz77_outcome : uint8_t {
    ok,
    truncated,       // the input ends inside a flag word or a match
    bad_offset,      // a match reaches before the output's start
    bad_length,      // a long length shorter than the form it was given in
    output_too_big,  // the output would pass its room (the size the header declared)
};
const char *lz77_outcome_name(lz77_outcome outcome);

// Decodes all of input into out (room bytes); *made: bytes written. The
// input's end is the end: a stream stops at any flag after its last data.
lz77_outcome decode_plain_lz77(byte_view input, uint8_t *out, size_t room, size_t *made);
