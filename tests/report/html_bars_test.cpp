// The top lists' charts: every label and value inside the SVG's width,
// whatever their length (80,850,000 was once clipped to 8,085,000), and a
// hostile label escaped.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "report/html_bars.h"

namespace {

double attribute(const std::string &element, const char *name) {
    std::smatch match;
    const std::regex pattern(std::string(" ") + name + "=\"([0-9.]+)\"");
    EXPECT_TRUE(std::regex_search(element, match, pattern)) << name << " in " << element;
    return match.empty() ? 0 : std::stod(match[1]);
}

// Each text's extent by the chart's own measure: one anchored at its end
// reaches left of its x, the others right.
void expect_texts_inside(const std::string &svg, size_t expected_texts) {
    const double width = attribute(svg.substr(0, svg.find('>')), "width");
    const std::regex text("<text ([^>]*)>([^<]*)</text>");
    size_t texts = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it, texts++) {
        const std::string attributes = (*it)[1], shown = (*it)[2];
        const double x = attribute(" " + attributes, "x");
        const double extent = bar_chart_character_px * double(shown_characters(shown));
        if (attributes.find("text-anchor=\"end\"") != std::string::npos) EXPECT_GE(x - extent, 0) << shown;
        else EXPECT_LE(x + extent, width) << shown << " in " << width;
    }
    EXPECT_EQ(expected_texts, texts);
}

TEST(bar_chart, sized_to_its_labels_and_values) {
    const std::vector<std::vector<html_bar>> cases = {
        {{"10.0.0.1", 80850000}, {"10.0.0.2", 1}},
        {{"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", UINT64_MAX}, {"::1", 0}},
        {{"<svg onload=alert(1)>\"'&", 12345678901234}},
        {{"80", 7}},
    };
    for (bool bytes : {false, true})
        for (const std::vector<html_bar> &bars : cases) {
            const std::string svg = bar_chart(bars, bytes);
            expect_texts_inside(svg, 2 * bars.size());
            EXPECT_EQ(std::string::npos, svg.find("<svg onload")) << svg;
        }
}

TEST(bar_chart, values_read_grouped_or_in_units_and_exact_in_the_tooltip) {
    const std::string flows = bar_chart({{"10.0.0.1", 80850000}}, false);
    EXPECT_NE(std::string::npos, flows.find(">80,850,000</text>")) << flows;
    const std::string bytes = bar_chart({{"10.0.0.1", 80850000}}, true);
    EXPECT_NE(std::string::npos, bytes.find(">77.1 MiB</text>")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("<title>10.0.0.1: 80,850,000 bytes (77.1 MiB)</title>")) << bytes;
}

TEST(bar_chart, the_highest_value_has_the_longest_bar) {
    const std::string svg = bar_chart({{"a", 100}, {"b", 50}, {"c", 0}}, false);
    std::vector<double> widths;
    const std::regex rect("<rect [^>]*>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it)
        widths.push_back(attribute(it->str(), "width"));
    EXPECT_EQ((std::vector<double>{bar_chart_bar_px, bar_chart_bar_px / 2, 0}), widths);
}

}  // namespace
