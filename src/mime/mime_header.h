// A message's own header block (RFC 5322): one field's value, folded lines
// joined, and the encoded words (RFC 2047) of a Subject or From undone, so
// that a mail carver can name a message by what its reader saw. Values are
// the bytes as sent otherwise: the reports escape them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest value one field yields: a hostile header cannot make a
// record of any size.
constexpr size_t mime_max_field_bytes = 4096;

// The header block of message: up to and with the blank line that ends
// it, or all of it (at most max_bytes) when none does; *ended tells which.
std::string_view mime_header_block(std::string_view message, size_t max_bytes, bool *ended);

// The unfolded value of the first field called name (any case) in block,
// trimmed, at most mime_max_field_bytes; *found tells whether it is there.
std::string mime_header_field(std::string_view block, std::string_view name, bool *found = nullptr);

// value with its encoded words (=?charset?B?...?= and =?charset?Q?...?=)
// decoded to their bytes (the charset is not converted: UTF-8 and Latin-1
// alike are kept as sent); a word that does not decode stays as sent.
// White space between two encoded words is dropped, as RFC 2047 asks.
std::string decode_encoded_words(std::string_view value);
