#include "report/zeek_lines.h"

#include <cstdio>
#include <iterator>

#include "flow/connection_sides.h"
#include "report/conn_state.h"
#include "report/flow_record.h"
#include "report/tls_names.h"

namespace {

using zt = zeek_type;

const zeek_field id_fields[] = {{"ts", zt::time},        {"uid", zt::string},     {"id.orig_h", zt::addr},
                                {"id.orig_p", zt::port}, {"id.resp_h", zt::addr}, {"id.resp_p", zt::port}};

std::vector<zeek_field> with_id(const std::vector<zeek_field> &rest) {
    std::vector<zeek_field> fields(std::begin(id_fields), std::end(id_fields));
    for (const zeek_field &field : rest) fields.push_back(field);
    return fields;
}

void add_id_values(std::vector<zeek_value> &values, const zeek_connection_id &id) {
    values.push_back(zeek_value::of_time(id.ts));
    values.push_back(zeek_value::of_text(id.uid));
    values.push_back(zeek_value::of_text(id.orig_h));
    values.push_back(zeek_value::of_number(id.orig_p));
    values.push_back(zeek_value::of_text(id.resp_h));
    values.push_back(zeek_value::of_number(id.resp_p));
}

zeek_value count_if_seen(bool seen, uint64_t value) {
    return seen ? zeek_value::of_number(value) : zeek_value::unset();
}

// A list of facts the wire may not give: unset when it gave none.
zeek_value items_or_unset(const std::vector<std::string> &items) {
    return items.empty() ? zeek_value::unset() : zeek_value::of_items(items);
}

uint64_t nanoseconds_between(const capture_time &from, const capture_time &to) {
    if (to < from) return 0;
    const int64_t seconds = to.seconds - from.seconds;
    return uint64_t(seconds) * uint64_t(capture_time::nanoseconds_per_second) + to.nanoseconds - from.nanoseconds;
}

}  // namespace

const std::vector<zeek_field> &conn_log_fields() {
    static const std::vector<zeek_field> fields = with_id({{"proto", zt::enum_name},
                                                           {"service", zt::string},
                                                           {"duration", zt::interval},
                                                           {"orig_bytes", zt::count},
                                                           {"resp_bytes", zt::count},
                                                           {"conn_state", zt::string},
                                                           {"local_orig", zt::boolean},
                                                           {"local_resp", zt::boolean},
                                                           {"missed_bytes", zt::count},
                                                           {"history", zt::string},
                                                           {"orig_pkts", zt::count},
                                                           {"orig_ip_bytes", zt::count},
                                                           {"resp_pkts", zt::count},
                                                           {"resp_ip_bytes", zt::count},
                                                           {"tunnel_parents", zt::string_set},
                                                           {"community_id", zt::string}});
    return fields;
}

const std::vector<zeek_field> &http_log_fields() {
    static const std::vector<zeek_field> fields = with_id({{"trans_depth", zt::count},
                                                           {"method", zt::string},
                                                           {"host", zt::string},
                                                           {"uri", zt::string},
                                                           {"referrer", zt::string},
                                                           {"version", zt::string},
                                                           {"user_agent", zt::string},
                                                           {"origin", zt::string},
                                                           {"request_body_len", zt::count},
                                                           {"response_body_len", zt::count},
                                                           {"status_code", zt::count},
                                                           {"status_msg", zt::string},
                                                           {"tags", zt::string_set},
                                                           {"orig_fuids", zt::string_vector},
                                                           {"orig_filenames", zt::string_vector},
                                                           {"orig_mime_types", zt::string_vector},
                                                           {"resp_fuids", zt::string_vector},
                                                           {"resp_filenames", zt::string_vector},
                                                           {"resp_mime_types", zt::string_vector}});
    return fields;
}

const std::vector<zeek_field> &ssl_log_fields() {
    static const std::vector<zeek_field> fields = with_id({{"version", zt::string},
                                                           {"cipher", zt::string},
                                                           {"curve", zt::string},
                                                           {"server_name", zt::string},
                                                           {"resumed", zt::boolean},
                                                           {"next_protocol", zt::string},
                                                           {"established", zt::boolean},
                                                           {"ssl_history", zt::string},
                                                           {"ja3", zt::string},
                                                           {"ja3s", zt::string}});
    return fields;
}

const std::vector<zeek_field> &files_log_fields() {
    // Its own id after ts, and the connection's uid and id.* after that.
    static const std::vector<zeek_field> fields = [] {
        std::vector<zeek_field> all{{"ts", zt::time}, {"fuid", zt::string}};
        for (const zeek_field &field : id_fields)
            if (std::string(field.name) != "ts") all.push_back(field);
        for (const zeek_field &field : std::vector<zeek_field>{{"source", zt::string},
                                                               {"depth", zt::count},
                                                               {"analyzers", zt::string_set},
                                                               {"mime_type", zt::string},
                                                               {"filename", zt::string},
                                                               {"duration", zt::interval},
                                                               {"is_orig", zt::boolean},
                                                               {"seen_bytes", zt::count},
                                                               {"total_bytes", zt::count},
                                                               {"missing_bytes", zt::count},
                                                               {"md5", zt::string},
                                                               {"sha1", zt::string},
                                                               {"sha256", zt::string},
                                                               {"extracted", zt::string}})
            all.push_back(field);
        return all;
    }();
    return fields;
}

zeek_connection_id zeek_id_of(const connection_record &connection) {
    zeek_connection_id id;
    id.ts = connection.start();
    id.uid = connection.uid;
    id.orig_h = address_text(connection.client_address, connection.family);
    id.resp_h = address_text(connection.server_address, connection.family);
    id.orig_p = connection.client_port;
    id.resp_p = connection.server_port;
    return id;
}

std::string zeek_tls_version(uint16_t version) {
    switch (version) {
    case 0x0300: return "SSLv3";
    case 0x0301: return "TLSv10";
    case 0x0302: return "TLSv11";
    case 0x0303: return "TLSv12";
    case 0x0304: return "TLSv13";
    }
    return hex16_text(version);
}

std::string zeek_service_of(const connection_record &connection) {
    const bool http = connection.http.requests || connection.http.responses;
    if (connection.tls_seen) return http ? "ssl,http" : "ssl";
    return http ? "http" : "";
}

std::vector<zeek_value> conn_log_values(const connection_record &c) {
    std::vector<zeek_value> values;
    add_id_values(values, zeek_id_of(c));
    values.push_back(zeek_value::of_text("tcp"));
    values.push_back(zeek_value::of_wire_text(zeek_service_of(c)));
    values.push_back(zeek_value::of_interval(nanoseconds_between(c.start(), c.end())));
    values.push_back(count_if_seen(c.client.seen, c.client.stream_bytes));
    values.push_back(count_if_seen(c.server.seen, c.server.stream_bytes));
    values.push_back(zeek_value::of_text(conn_state_name(conn_state_of(c))));
    values.push_back(zeek_value::unset());  // local_orig: brisand knows no local networks
    values.push_back(zeek_value::unset());
    values.push_back(zeek_value::of_number(c.client.missed_bytes + c.server.missed_bytes));
    values.push_back(zeek_value::of_wire_text(conn_history_of(c)));
    values.push_back(count_if_seen(c.client.seen, c.client.facts.packet_count));
    values.push_back(zeek_value::unset());  // IP bytes are not counted
    values.push_back(count_if_seen(c.server.seen, c.server.facts.packet_count));
    values.push_back(zeek_value::unset());
    values.push_back(zeek_value::unset());  // tunnels are taken off, not kept
    values.push_back(zeek_value::of_wire_text(c.community_id));
    return values;
}

std::vector<zeek_value> ssl_log_values(const connection_record &c) {
    const tls_handshake_facts &h = c.tls;
    std::vector<zeek_value> values;
    add_id_values(values, zeek_id_of(c));
    values.push_back(h.version ? zeek_value::of_text(zeek_tls_version(h.version)) : zeek_value::unset());
    values.push_back(h.server_hello_seen ? zeek_value::of_text(tls_cipher_suite_text(h.cipher_suite))
                                         : zeek_value::unset());
    values.push_back(zeek_value::unset());  // curve: the key share is not read
    values.push_back(zeek_value::of_wire_text(h.server_name));
    values.push_back(zeek_value::of_flag(h.resumed));
    values.push_back(zeek_value::of_wire_text(h.alpn));
    values.push_back(zeek_value::of_flag(h.client_hello_seen && h.server_hello_seen));
    values.push_back(zeek_value::unset());
    values.push_back(zeek_value::of_wire_text(h.ja3.md5));
    values.push_back(zeek_value::of_wire_text(h.ja3s.md5));
    return values;
}

std::vector<zeek_value> http_log_values(const zeek_connection_id &id, const zeek_http_entry &e) {
    std::vector<zeek_value> values;
    add_id_values(values, id);
    values.push_back(zeek_value::of_number(e.trans_depth));
    values.push_back(zeek_value::of_wire_text(e.method));
    values.push_back(zeek_value::of_wire_text(e.host));
    values.push_back(zeek_value::of_wire_text(e.uri));
    values.push_back(zeek_value::unset());  // referrer, and the other fields not kept
    values.push_back(zeek_value::of_wire_text(e.version));
    values.push_back(zeek_value::unset());
    values.push_back(zeek_value::unset());
    values.push_back(count_if_seen(e.has_request_body_len, e.request_body_len));
    values.push_back(count_if_seen(e.has_response_body_len, e.response_body_len));
    values.push_back(count_if_seen(e.status != 0, uint64_t(e.status)));
    values.push_back(zeek_value::unset());
    values.push_back(zeek_value::of_items({}));
    for (const std::vector<std::string> *list :
         {&e.orig_fuids, &e.orig_filenames, &e.orig_mime_types, &e.resp_fuids, &e.resp_filenames, &e.resp_mime_types})
        values.push_back(items_or_unset(*list));
    return values;
}

std::vector<zeek_value> files_log_values(const zeek_connection_id &id, const zeek_file_entry &e) {
    std::vector<zeek_value> values;
    values.push_back(zeek_value::of_time(id.ts));
    values.push_back(zeek_value::of_text(e.fuid));
    values.push_back(zeek_value::of_text(id.uid));
    values.push_back(zeek_value::of_text(id.orig_h));
    values.push_back(zeek_value::of_number(id.orig_p));
    values.push_back(zeek_value::of_text(id.resp_h));
    values.push_back(zeek_value::of_number(id.resp_p));
    values.push_back(zeek_value::of_text(e.source));
    values.push_back(zeek_value::of_number(e.depth));
    values.push_back(zeek_value::of_items({}));
    values.push_back(zeek_value::of_wire_text(e.mime_type));
    values.push_back(zeek_value::of_wire_text(e.filename));
    values.push_back(zeek_value::unset());  // duration: message times are not kept
    values.push_back(zeek_value::of_flag(e.is_orig));
    values.push_back(zeek_value::of_number(e.seen_bytes));
    values.push_back(count_if_seen(e.has_total_bytes, e.total_bytes));
    values.push_back(zeek_value::of_number(e.missing_bytes));
    values.push_back(zeek_value::of_wire_text(e.md5));
    values.push_back(zeek_value::of_wire_text(e.sha1));
    values.push_back(zeek_value::of_wire_text(e.sha256));
    values.push_back(zeek_value::of_wire_text(e.extracted));
    return values;
}

std::string zeek_fuid(const std::string &uid, const std::string &path) { return base62_id('F', uid + '\0' + path); }
