// -AH: the first response of a flow file split into its header, its body
// as captured, and that body gunzipped, each an object file of its own.
#pragma once

#include <string>
#include <vector>

#include "output/object_file.h"

class file_ring;

// Splits the mapped flow file at flow_path, which begins with "HTTP/1.1 ",
// at the first blank line: flow_path + "-HTTP" gets the header,
// "-HTTPBODY" everything after the blank line (further responses
// included), and, when gunzip is set and a gzip member starts the body
// (de-chunked when the header declares chunked), "-HTTPBODY-GZIP" the
// members decompressed one after another, as far as the bytes before the
// first hole allow. The entries of the objects written, in that order.
std::vector<object_entry> split_first_response(file_ring &ring, const std::string &flow_path, const mapped_flow &flow,
                                               bool gunzip);
