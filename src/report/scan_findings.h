// What the run's hash lists and YARA rules found in a file, as both
// reports give it: one function makes the XML elements and one the JSON
// members, for a carved object's entry and for a flow's record alike.
#pragma once

#include <vector>

#include "output/object_findings.h"
#include "report/json_text.h"
#include "report/xml.h"

// <hash_list_match list= kind= label=>hex</hash_list_match> for each
// listing, <yara_match rule= tags=><meta name=>value</meta></yara_match>
// for each rule, and <yara_scan skipped= matches_left_out=/> when the scan
// was not whole; nothing of a file scanned clean.
void add_findings_elements(std::vector<xml_element> &elements, const object_findings &findings);
// The findings in a few words for the HTML page: "yara: r1, r2 (timed_out);
// hash list: label (list)"; empty for none.
std::string findings_words(const object_findings &findings);
// The rules that matched (and why a scan was cut short), and the lists'
// hits, each in a few words: the page's columns of an object.
std::string yara_words(const object_findings &findings);
std::string hash_list_words(const object_findings &findings);
// The members "hash_list" (an array, left out when empty) and "yara"
// ({"matches": [...]}, with "skipped" and "matches_left_out" when they
// apply; left out when no rules were given).
void add_findings_fields(json_object &fields, const object_findings &findings);
