// The flow's record in the report: one "fileobject" element with the flow
// file's name and size, the connection's attributes, its digest when the
// digest is valid, and the entries of the objects extracted from it.
#pragma once

#include <vector>

#include "decode/drop_counters.h"
#include "report/flow_record.h"
#include "report/xml.h"

void write_flow_record(xml &report, const flow_record &record);

// The same record written while its HTTP objects are carved: the flow's
// own facts when it is made, each entry as the carving hands it on, the
// carving's summary and the record's end at finish(). The report then holds
// no more of a flow's messages than the one being carved.
class flow_record_writer {
public:
    // Writes the record's start from record (its HTTP objects are not read).
    flow_record_writer(xml &report_, const flow_record &record);
    void add_split(const std::vector<object_entry> &entries);
    void add_message(const carved_message &message);
    void finish(const http_carving &carving);
    // Hands the HTTP stage's entries to this writer as they are made.
    http_object_sink sink();

private:
    flow_record_writer(const flow_record_writer &) = delete;
    flow_record_writer &operator=(const flow_record_writer &) = delete;
    xml &report;
};

// The record's entries for the HTTP objects, byte_run elements (and
// write_error, open_error), in the order they are written.
std::vector<xml_element> object_elements(const flow_objects &objects);

// The "drops" element: one <drop reason='name' count='n'/> per non-zero counter.
void write_drop_counters(xml &report, const drop_counters &drops);
