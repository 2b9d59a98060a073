// Prints the names the program writes into the JSON report for each field
// whose values come from one of its reason tables, one line a field: the
// field's place in doc/json-records.schema.json (a JSON pointer), then the
// names in the table's order. A test holds the schema's enum lists to them,
// so a name changed in the program cannot leave the schema behind.
#include <cstdio>
#include <string>
#include <vector>

#include "http/http_framing.h"
#include "http2/h2_connection.h"
#include "http2/h2_detection.h"
#include "report/conn_state.h"
#include "report/shard_summary.h"
#include "tls/tls_connection.h"

namespace {

// The names of an enum's values from the first on, until the table gives
// one already listed: each table names a value outside the enum by the
// name of one of its own values.
template <typename value_type>
std::vector<std::string> names_of(const char *(*name_of)(value_type)) {
    std::vector<std::string> names;
    for (int value = 0;; value++) {
        const std::string name = name_of(static_cast<value_type>(value));
        for (const std::string &listed : names)
            if (listed == name) return names;
        names.push_back(name);
    }
}

template <typename value_type>
void print_field(const char *pointer, const char *(*name_of)(value_type)) {
    printf("%s", pointer);
    for (const std::string &name : names_of(name_of)) printf(" %s", name.c_str());
    printf("\n");
}

}  // namespace

int main() {
    print_field("/$defs/message/properties/framing", body_framing_name);
    print_field("/$defs/http_carving/properties/stop", walk_stop_name);
    print_field("/$defs/http2/properties/connection/properties/start", h2_start_name);
    print_field("/$defs/http2/properties/connection/properties/stop", h2_walk_stop_name);
    print_field("/$defs/http2/properties/connection/properties/streams_not_kept_reason", h2_stream_drop_name);
    print_field("/$defs/brisand_tls/properties/early_data", tls_early_data_name);
    print_field("/$defs/flow_line/properties/brisand/properties/end_order/properties/cause", end_cause_name);
    print_field("/$defs/connection_line/properties/brisand/properties/conn_state", conn_state_name);
    return 0;
}
