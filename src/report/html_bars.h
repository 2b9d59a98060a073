// The top lists' bar charts on the HTML index: an SVG as wide as its
// longest label and value need, so that no number is ever clipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct html_bar {
    std::string label;  // from the capture (an address) or the program's own (a port); escaped when drawn
    uint64_t value = 0;
};

// The charts' text is monospace at 12px: a character takes at most this
// many pixels across (DejaVu Sans Mono's 0.6 em, and room to spare), so
// that a text's width follows from its length alone.
constexpr double bar_chart_character_px = 7.5;
constexpr double bar_chart_bar_px = 200;  // the longest bar

// An SVG of a bar a line, the longest for the highest value: the label
// ends where its bar starts, and the value follows the bar. A value of bytes
// reads in binary units with the exact count as its tooltip; one of flows
// with its thousands grouped.
std::string bar_chart(const std::vector<html_bar> &bars, bool values_are_bytes);
// The characters a text drawn from escaped markup takes (an entity is one).
size_t shown_characters(const std::string &escaped);
