// 206 responses joined (RFC 9110 section 14): the ranges of one resource,
// fetched by one or many connections of the run, put together by their
// Content-Range into the whole file where they cover it, and the ranges
// none of them held named otherwise. The pieces are the carved bodies (and
// the parts of multipart/byteranges answers) as the reports take them;
// the join is made once, at the end of the run, when every flow has ended.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_span.h"
#include "output/object_file.h"

class file_ring;

// "bytes 0-99/1024": the first and last byte and the whole length.
struct content_range {
    uint64_t first = 0, last = 0, total = 0;
};
// False for any other form: "bytes */1024" (nothing sent), an unknown
// length ("bytes 0-99/*", which cannot be joined into a whole), a last
// byte before the first or past the length.
bool parse_content_range(std::string_view text, content_range *range);

// One resource's ranges and what became of their join.
struct range_join {
    std::string url;                 // the request's, with the host
    std::string host;                // for the tree by name
    std::string served_name;         // the first piece's
    uint64_t size = 0;               // the length Content-Range gives
    uint64_t pieces = 0;             // ranges taken
    std::vector<byte_span> missing;  // stretches no range held, in order
    uint64_t conflicting_bytes = 0;  // bytes two ranges gave differently (the first kept)
    bool joined = false;             // entry holds the whole file
    object_entry entry;              // the joined file's, when joined
};

class range_joins {
public:
    // A carved range: its object (len bytes, written whole) and what its
    // answer said.
    void add(const std::string &url, const std::string &host, const std::string &served_name,
             const content_range &range, const object_entry &carved);
    bool empty() const { return resources.empty(); }
    // Joins each resource whose ranges cover it into "<first piece>-JOINED"
    // (identified when identify); every resource's outcome, in the order
    // first seen.
    std::vector<range_join> join(file_ring &ring, bool identify);

private:
    struct piece {
        std::string path;
        uint64_t first, len;
    };
    struct resource {
        range_join facts;
        std::vector<piece> pieces;
    };
    void write_joined(file_ring &ring, bool identify, resource &r);
    std::map<std::string, size_t> index;  // "<size> <url>" in resources
    std::vector<resource> resources;
};
