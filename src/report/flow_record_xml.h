// The flow's record in the report: one "fileobject" element with the flow
// file's name and size, the connection's attributes, its digest when the
// digest is valid, the entries of the objects extracted from it, and its
// TLS facts.
#pragma once

#include <vector>

#include "decode/drop_counters.h"
#include "report/flow_record.h"
#include "report/xml.h"

void write_flow_record(xml &report, const flow_record &record);

// The record's entries for the HTTP objects, byte_run elements (and
// write_error, open_error), in the order they are written.
std::vector<xml_element> object_elements(const flow_objects &objects);

// A TLS flow's "tls" element, then the entries of the HTTP objects carved
// from its decrypted stream; nothing for a flow that is no TLS.
std::vector<xml_element> tls_elements(const flow_record &record);

// The "drops" element: one <drop reason='name' count='n'/> per non-zero counter.
void write_drop_counters(xml &report, const drop_counters &drops);
