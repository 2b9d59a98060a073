// A pcapng file whose interfaces have different link types, which libpcap
// refuses to read: its blocks are read here, each packet handed on under
// its own interface's link type and time resolution, and a filter
// expression compiled by libpcap once for each link type. The input loop
// starts a link type's decoder anew at each change, as at a section of
// another link type.
#pragma once

#include <memory>
#include <string>

#include "input/capture_input.h"

// Opens a regular pcapng file (plain or compressed) to be read so; null
// with "FILE: reason" in *error.
std::unique_ptr<capture_input> open_pcapng_per_interface(const std::string &name, const capture_open_options &options,
                                                         std::string *error);
