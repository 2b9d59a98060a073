// A flow's record: every fact the report gives of one flow, as values,
// made once at the flow's end. The report writer turns it into elements.
#pragma once

#include <cstdint>
#include <string>

#include "flow/connection_sides.h"
#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/overlap_evidence.h"
#include "flow/stream_coverage.h"
#include "http/http_objects.h"
#include "http2/h2_objects.h"
#include "tls/tls_facts.h"

// Why a file could not be opened or written, as the record names it.
struct file_failure {
    int error_number = 0;  // the system's errno; 0 for a refusal
    bool refused = false;  // not a regular file of its own: the run refused it
};
// The reason both reports give: the system's text, or the refusal's.
const char *file_failure_reason(const file_failure &failure);

struct flow_record {
    flow facts;             // key, times, packets, connection number
    std::string filename;   // the flow file; empty when file output is disabled
    bool has_size = false;  // a file was created, or none was meant to fail
    uint64_t filesize = 0;
    bool open_failed = false;
    file_failure open_failure;
    uint64_t failed_writes = 0;
    file_failure write_failure;  // the first failed write's
    uint64_t out_of_order_count = 0;
    std::string md5;  // hex digests of the file (--hash); empty when not made
    std::string sha1;
    std::string sha256;
    coverage_facts coverage;      // what of the file the capture supplied
    overlap_facts overlaps;       // segments over bytes already stored; any() false for none
    std::string community_id;     // "1:" and base64, the same for both directions
    flow_objects http;            // what HTTP extraction made of it
    h2_carving http2;             // what HTTP/2 carving made of its direction
    bool with_end_order = false;  // a shard's record: its place among a single run's ends
    tls_facts tls;                // its TLS handshake and decryption; seen is false for other flows
    flow_objects decrypted_http;  // what HTTP extraction made of its decrypted stream
    h2_carving decrypted_http2;   // what HTTP/2 carving made of it, when the connection is HTTP/2
    connection_place connection;  // its side, the connection's uid, and which record completes the connection
};

class output_directory;

// An address as both reports give it: IPv6 in its text form (RFC 5952);
// IPv4, and anything not IPv6, as the first four bytes in dotted decimal.
std::string address_text(const ipaddr &address, uint16_t family);

// The flow's own facts; the stages after the table add theirs. The size of
// a file that missed writes is looked up in `directory`, the flow file's.
flow_record record_of(const ended_flow &flow, const output_directory &directory);
