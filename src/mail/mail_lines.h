// The lines of a mail protocol's direction, as SMTP and POP3 read them:
// a line up to and with its LF, a command word told in any case, a line's
// text without its line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"

// The line at at (below flow.len): up to and with its LF, or the rest.
byte_view mail_line_at(byte_view flow, uint64_t at);
// Whether line starts with word (upper case) in any case, followed by a
// space, a line end or nothing.
bool starts_with_command(byte_view line, const char *word);
// The line's bytes without its line end, at most cap of them.
std::string mail_line_text(byte_view line, size_t cap);
// Adds [offset, offset + len) of the flow to a message's ranges, joined
// to the last one where it goes on from it; *length grows by len.
void add_message_range(std::vector<byte_span> &ranges, uint64_t *length, uint64_t offset, uint64_t len);
