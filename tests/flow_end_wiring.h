// For the tests that end flows, wired as a run wires them with
// flow_end_steps: the HTTP settings they ask for, and the object entries
// as the report writes them.
#pragma once

#include "app/flow_end_steps.h"
#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "report/flow_record_xml.h"
#include "report/xml.h"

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
