// The entries of conn.log, http.log, ssl.log and files.log: Zeek's field
// names and types for what brisand knows, unset ("-") for the rest.
#pragma once

#include <string>
#include <vector>

#include "report/connection_record.h"
#include "report/zeek_log.h"

const std::vector<zeek_field> &conn_log_fields();
const std::vector<zeek_field> &http_log_fields();
const std::vector<zeek_field> &ssl_log_fields();
const std::vector<zeek_field> &files_log_fields();

// What every line about a connection starts with: ts, uid and id.*.
struct zeek_connection_id {
    capture_time ts;  // the connection's first segment
    std::string uid;
    std::string orig_h, resp_h;
    uint16_t orig_p = 0, resp_p = 0;
};
zeek_connection_id zeek_id_of(const connection_record &connection);

// "TLSv12", "TLSv13", "SSLv3", as Zeek names a version; the hex for others.
std::string zeek_tls_version(uint16_t version);
// Zeek's service: "http", "ssl", both as "ssl,http" for HTTP decrypted from TLS.
std::string zeek_service_of(const connection_record &connection);

std::vector<zeek_value> conn_log_values(const connection_record &connection);
std::vector<zeek_value> ssl_log_values(const connection_record &connection);

// One HTTP transaction as http.log gives it.
struct zeek_http_entry {
    uint64_t trans_depth = 0;  // from 1 in its connection
    std::string method, host, uri, version;
    int status = 0;  // 0: no response
    bool has_request_body_len = false, has_response_body_len = false;
    uint64_t request_body_len = 0, response_body_len = 0;
    std::vector<std::string> orig_fuids, orig_filenames, orig_mime_types;
    std::vector<std::string> resp_fuids, resp_filenames, resp_mime_types;
};
std::vector<zeek_value> http_log_values(const zeek_connection_id &id, const zeek_http_entry &entry);

// One carved object as files.log gives it.
struct zeek_file_entry {
    std::string fuid;
    std::string source;  // "HTTP"
    uint64_t depth = 0;  // the transaction's trans_depth
    std::string mime_type, filename;
    bool is_orig = false;  // sent by the originator
    uint64_t seen_bytes = 0;
    bool has_total_bytes = false;
    uint64_t total_bytes = 0;
    uint64_t missing_bytes = 0;
    std::string md5, sha1, sha256;
    std::string extracted;  // the object file's path
};
std::vector<zeek_value> files_log_values(const zeek_connection_id &id, const zeek_file_entry &entry);

// A file's id: 'F' and base62, from its connection's uid and its file's
// name (not its directory, which another run may name otherwise).
std::string zeek_fuid(const std::string &uid, const std::string &path);
