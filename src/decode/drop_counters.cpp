// Names of the drop counters and their two renderings: console lines at
// the end of the run and one element of the report.
#include "decode/drop_counters.h"

#include <string>

#include "base/diagnostics.h"

namespace {

const char *const reason_names[drop_reason_count] = {
    "link_truncated",       "not_ip",
    "ip_version_unknown",   "ip_truncated",
    "ip_bad_header_length", "ipv6_unknown_extension",
    "ipv6_bad_extension",   "not_tcp",
    "tunnel_unsupported",   "tunnel_too_deep",
    "fragment_truncated",   "fragment_malformed",
    "fragment_duplicate",   "fragment_overlap",
    "fragment_too_long",    "fragment_timeout",
    "fragment_memory_cap",  "fragment_incomplete_at_end",
    "tcp_truncated",        "tcp_bad_header_length",
    "no_flow_to_finish",    "before_stream_start",
    "after_byte_limit",     "udp_not_quic",
    "quic_no_connection",   "ip_length_from_capture",
    "after_connection_end",
};

}  // namespace

const char *drop_reason_name(drop_reason reason) {
    size_t index = size_t(reason);
    return index < drop_reason_count ? reason_names[index] : "unknown";
}

uint64_t drop_counters::total() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < drop_reason_count; i++)
        if (!is_anomaly(drop_reason(i))) sum += counts[i];
    return sum;
}

void print_drop_counters(const drop_counters &drops) {
    if (debug_level < diagnostics::summary) return;
    for (size_t i = 0; i < drop_reason_count; i++)
        if (drops.counts[i])
            debug_real("%s %s: %llu", is_anomaly(drop_reason(i)) ? "Anomaly" : "Dropped", reason_names[i],
                       (unsigned long long)drops.counts[i]);
}
