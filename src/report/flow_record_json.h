// The flow's record as one JSON object, for the JSON Lines report. Field
// names follow the Elastic Common Schema where it has the field (source.ip,
// event.start, file.hash.md5, ...); brisand's own facts are under
// "brisand". The facts are those of the XML record, from the same values.
#pragma once

#include <string>

#include "report/flow_record.h"
#include "report/json_text.h"

// The whole line, without its line end.
std::string json_record_line(const flow_record &record);

// Each member of the record adds its fields through a function of its own;
// a stage's facts (a new member of flow_record) add one more such function.
void add_connection_fields(json_object &line, const flow_record &record);
void add_file_fields(json_object &line, const flow_record &record);
void add_http_fields(json_object &line, json_object &brisand, const flow_objects &http);
// The ECS tls fields and brisand.tls (decryption, gaps, the -TLS file, the
// HTTP carved from it); nothing for a flow that is not TLS.
void add_tls_fields(json_object &line, json_object &brisand, const flow_record &record);
