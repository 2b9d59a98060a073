// For the tests that end flows, wired as a run wires them with
// flow_end_steps: the HTTP settings they ask for, and the object entries
// as the report writes them.
#pragma once

#include "app/flow_end_steps.h"
#include "flow/tcpdemux.h"
#include "output/output_directory.h"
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

// A run that ends flows itself, wired in dir: the demultiplexer over its own
// ring, the report it writes its records into, and the end steps with
// options. finish() ends every flow still open and closes the report.
struct wired_run {
    wired_run(const std::string &dir, const http_settings &options)
        : report(dir + "/report.xml", false), ends(demux_with(dir), &report, options) {}
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    xml report;
    flow_end_steps ends;
    void finish() {
        demux.flow_map_clear();
        report.pop();
        report.close();
    }

private:
    tcpdemux &demux_with(const std::string &dir) {
        demux.output_directory = dir;
        report.push("evxml", "");
        return demux;
    }
};
