// Cutting one fuzz input into the pieces a target needs (both directions
// of a connection, a key log and two streams, several reports), and the
// stretches a capture lost, which targets over flow files need as holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_span.h"

// A separator no seed holds: the fuzzer moves, drops and copies it as it
// does any other bytes, so the pieces change length and number.
inline const std::string_view fuzz_part_separator("\xff\x00\xff\x00", 4);

// The input cut at each separator, into at most max_parts pieces (the last
// takes the rest, separators and all); missing pieces are empty.
inline std::vector<std::string_view> split_fuzz_parts(const uint8_t *data, size_t size, size_t max_parts) {
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (parts.size() + 1 < max_parts) {
        size_t at = rest.find(fuzz_part_separator);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + fuzz_part_separator.size());
    }
    parts.push_back(rest);
    while (parts.size() < max_parts) parts.push_back(std::string_view());
    return parts;
}

// One hole chosen by two bytes of the input, as a flow file holds it:
// zeros the capture never had, listed beside the bytes. The hole's start
// and length are multiples of 16 bytes, so a few bit flips reach any
// record or frame of a seed.
struct fuzz_holed_bytes {
    std::string bytes;
    std::vector<byte_span> holes;
};

inline fuzz_holed_bytes with_hole(std::string_view bytes, bool hole, uint8_t start_choice, uint8_t len_choice) {
    fuzz_holed_bytes holed{std::string(bytes), {}};
    const uint64_t hole_unit_bytes = 16;
    uint64_t start = uint64_t(start_choice) * hole_unit_bytes;
    uint64_t len = (uint64_t(len_choice) + 1) * hole_unit_bytes;
    if (!hole || start >= holed.bytes.size()) return holed;
    if (len > holed.bytes.size() - start) len = holed.bytes.size() - start;
    holed.bytes.replace(size_t(start), size_t(len), size_t(len), '\0');
    holed.holes.push_back(byte_span{start, len});
    return holed;
}
