// A flow's end wired as a run wires it, for the tests that end flows:
// HTTP extraction with the options given, records into a report.
#pragma once

#include <memory>

#include "app/flow_end_steps.h"
#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "report/flow_record_xml.h"
#include "report/xml.h"

class flow_end_wiring {
public:
    // report: null for none. Must outlive every end the demultiplexer makes
    // while it is wired.
    flow_end_wiring(tcpdemux &demux_, xml *report, const http_settings &http_ = http_settings())
        : demux(demux_), http(http_) {
        if (extracts_http(http)) extraction.reset(new http_extraction(http, demux.ring, demux));
        steps.reset(new flow_end_steps(extraction.get(), report));
        demux.keep_head_bytes = extracts_http(http);
        demux.end_handler = steps->handler();
    }
    ~flow_end_wiring() { demux.end_handler = flow_end_handler(); }
    flow_end_wiring(const flow_end_wiring &) = delete;
    flow_end_wiring &operator=(const flow_end_wiring &) = delete;

    tcpdemux &demux;
    const http_settings http;
    std::unique_ptr<http_extraction> extraction;
    std::unique_ptr<flow_end_steps> steps;
};

inline http_settings http_split() {
    http_settings options;
    options.split_first_response = true;
    return options;
}

inline http_settings http_carving_options() {
    http_settings options;
    options.carve_messages = true;
    return options;
}

// The record's object entries as the report writes them.
inline std::string render_object_entries(const flow_objects &objects) {
    std::string text;
    for (const xml_element &element : object_elements(objects)) element.append_markup(text);
    return text;
}
