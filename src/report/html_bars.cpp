#include "report/html_bars.h"

#include <algorithm>
#include <cstdio>

#include "report/html_text.h"
#include "report/readable_numbers.h"

namespace {

constexpr double line_px = 20, bar_height_px = 16, gap_px = 4, margin_px = 4;

// Pixels a number takes in the chart's attributes.
std::string px(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

// A UTF-8 character of several bytes counts as several: a wide one still
// fits in the room its bytes take.
size_t shown_characters(const std::string &escaped) {
    size_t count = 0;
    for (size_t i = 0; i < escaped.size(); i++, count++)
        if (escaped[i] == '&') {
            const size_t end = escaped.find(';', i);
            if (end != std::string::npos) i = end;
        }
    return count;
}

std::string bar_chart(const std::vector<html_bar> &bars, bool values_are_bytes) {
    std::vector<std::string> labels, values;
    size_t widest_label = 1, widest_value = 1;
    uint64_t highest = 1;
    for (const html_bar &bar : bars) {
        labels.push_back(html_escape(bar.label));
        values.push_back(values_are_bytes ? byte_size_text(bar.value) : thousands_text(bar.value));
        widest_label = std::max(widest_label, shown_characters(labels.back()));
        widest_value = std::max(widest_value, values.back().size());
        highest = std::max(highest, bar.value);
    }
    const double label_px = margin_px + bar_chart_character_px * double(widest_label);
    const double bar_x = label_px + gap_px;
    const double width = bar_x + bar_chart_bar_px + gap_px + bar_chart_character_px * double(widest_value) + margin_px;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" + px(width) +
                      "\" height=\"" + px(line_px * double(bars.size()) + margin_px) + "\">";
    for (size_t i = 0; i < bars.size(); i++) {
        const double y = line_px * double(i);
        const double bar_px = bar_chart_bar_px * double(bars[i].value) / double(highest);
        out += "<g><title>" + labels[i] + ": " +
               (values_are_bytes ? bytes_with_size_text(bars[i].value) : thousands_text(bars[i].value)) +
               "</title><rect x=\"" + px(bar_x) + "\" y=\"" + px(y + 2) + "\" width=\"" + px(bar_px) + "\" height=\"" +
               px(bar_height_px) + "\" fill=\"#4a78b5\"/><text x=\"" + px(label_px) + "\" y=\"" + px(y + 15) +
               "\" text-anchor=\"end\">" + labels[i] + "</text><text x=\"" + px(bar_x + bar_px + gap_px) + "\" y=\"" +
               px(y + 15) + "\">" + values[i] + "</text></g>";
    }
    return out + "</svg>";
}
