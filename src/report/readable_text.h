// Which bytes of a text from outside (a file name, a header from the wire)
// both reports can hold as they are. The rest become the text \xNN in the
// XML report and the JSON records alike, so the two read back to the same
// bytes.
#pragma once

#include <cstddef>

// The length of the UTF-8 sequence at text[0] when it is one character that
// XML 1.0 can hold (RFC 3629 forms only: no overlong forms, no surrogates,
// nothing above U+10FFFF; not U+FFFE or U+FFFF; of the control characters
// only tab and line feed); 0 otherwise. available is at least 1.
size_t readable_character_length(const unsigned char *text, size_t available);
