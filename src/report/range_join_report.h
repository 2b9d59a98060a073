// 206 responses on their way to the join (http/range_joins), and the
// join's outcome in the reports: a record_writer that takes every carved
// range as the records are written, and the XML elements and JSON array
// of the end of the run.
#pragma once

#include <vector>

#include "http/range_joins.h"
#include "report/json_text.h"
#include "report/record_writer.h"
#include "report/xml.h"

class range_join_writer : public carved_objects_writer {
public:
    explicit range_join_writer(range_joins &joins_) : joins(joins_) {}

private:
    void take_message(const carved_message &message) override;
    void take_h2_stream(const h2_stream_record &stream, bool server) override;
    // The answer's body (or each byterange part) as a range of url.
    void take(const std::vector<carved_object> &objects, int status, const std::string &range_text,
              const url_parts &url);
    range_joins &joins;
};

// <range_join url= size= pieces= joined= conflicting_bytes=> with the
// joined file's filename, digests and findings, and a <missing offset= len=/>
// for each stretch no range held; one per resource, at the run's end.
std::vector<xml_element> range_join_elements(const std::vector<range_join> &outcomes);
// The same as the run line's "range_joins".
json_array range_join_array(const std::vector<range_join> &outcomes);
