// What the reports are asked for beside the XML report's path.
#pragma once

#include <cstdint>
#include <string>

struct report_settings {
    std::string json_path;           // --json: the JSON Lines report; "-" for standard output, empty for none
    uint16_t community_id_seed = 0;  // --community-id-seed: the seed of every record's Community ID
    std::string html_path;           // --html: the HTML index, written at the end; empty for none
    std::string zeek_logs_path;      // --zeek-logs, --zeek-logs-json: the logs' directory; empty for none
    bool zeek_logs_json = false;     // --zeek-logs-json: Zeek's JSON form
    std::string objects_by_name;     // --objects-by-name: the tree of objects by host and name; empty for none
};
