// The name an object was served under and the URL it was fetched from, as
// a record gives them: from the wire, so made safe to show and to use as a
// file name whatever a hostile server sends.
#pragma once

#include <string>

// The name with every path separator, control byte and ".." taken out
// ('_' in their place), cut to at most 255 bytes (never inside a UTF-8
// sequence); "." and an empty name give "".
std::string safe_file_name(const std::string &raw);

// Content-Disposition's filename (RFC 6266: filename* of RFC 8187 first,
// UTF-8 or ISO-8859-1, percent-decoded; else filename), else the last
// segment of the request target's path, percent-decoded; made safe. Empty
// when neither gives one.
std::string served_name(const std::string &content_disposition, const std::string &target);

// Where a request went, as the Elastic Common Schema's url fields give it.
struct url_parts {
    std::string full;    // scheme://host/path?query, or the target when it is absolute
    std::string domain;  // the host, without port or IPv6 brackets
    std::string path;    // the target's path, without query or fragment
};

// From the request's Host (or :authority) and target (or :path); scheme is
// "http" or "https". Empty parts where the request does not give them.
url_parts url_of(const std::string &scheme, const std::string &host, const std::string &target);
