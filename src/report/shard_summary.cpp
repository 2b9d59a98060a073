#include "report/shard_summary.h"

#include <vector>

xml_element shard_element(const shard_summary &summary) {
    xml_element element("shard");
    if (summary.merged) element.attribute("merged", (unsigned long long)summary.merged);
    else element.attribute("k", (unsigned long long)summary.index);
    element.attribute("n", (unsigned long long)summary.count)
        .attribute("packets", (unsigned long long)summary.packets)
        .attribute("segments", (unsigned long long)summary.segments)
        .attribute("kept_segments", (unsigned long long)summary.kept_segments)
        .attribute("other_segments", (unsigned long long)summary.other_segments)
        .attribute("options", summary.options);
    return element;
}

void write_shard_summary(xml &report, const shard_summary &summary) {
    report.inline_elements(std::vector<xml_element>{shard_element(summary)});
}

const char *end_cause_name(end_cause cause) {
    switch (cause) {
    case end_cause::idle: return "idle";
    case end_cause::segment: return "segment";
    case end_cause::end_of_run: return "end_of_run";
    }
    return "end_of_run";
}

uint64_t end_order_flow_segment(const flow &facts) {
    return facts.ended_by == end_cause::end_of_run ? facts.first_segment : facts.last_segment;
}

xml_element end_order_element(const flow &facts) {
    return xml_element("end_order")
        .attribute("at_segment", (unsigned long long)facts.end_segment)
        .attribute("cause", end_cause_name(facts.ended_by))
        .attribute("flow_segment", (unsigned long long)end_order_flow_segment(facts));
}
