#include "report/readable_numbers.h"

#include <charconv>
#include <iterator>

std::string thousands_text(uint64_t value) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t count = size_t(end - digits);
    std::string text;
    text.reserve(count + count / 3);
    for (size_t i = 0; i < count; i++) {
        if (i && (count - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// Integer arithmetic throughout: a size near 2^64 bytes has no exact double.
std::string byte_size_text(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    unsigned shift = 10;
    size_t unit = 0;
    while (unit + 1 < std::size(units) && bytes >> (shift + 10) != 0) shift += 10, unit++;
    const uint64_t whole = bytes >> shift;
    const uint64_t rest = bytes & ((uint64_t(1) << shift) - 1);
    const uint64_t tenths = (rest * 10) >> shift;  // rest < 2^60, so rest * 10 < 2^64
    return std::to_string(whole) + "." + std::to_string(tenths) + " " + units[unit];
}

std::string bytes_with_size_text(uint64_t bytes) {
    std::string text = thousands_text(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes >= 1024) text += " (" + byte_size_text(bytes) + ")";
    return text;
}
