#include "report/html_index.h"

#include <algorithm>
#include <cstring>

#include "report/html_text.h"
#include "report/tls_names.h"

namespace {

int64_t microseconds(const struct timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// The bytes the capture lost from this flow, as far as the record tells.
bool carving_damaged(const http_carving &carving) {
    if (carving.gaps_skipped) return true;
    for (const carved_message &m : carving.messages)
        if (m.body_damage) return true;
    return carving.stop == walk_stop::gap || carving.stop == walk_stop::body_truncated ||
           carving.stop == walk_stop::incomplete_head;
}

// A TLS direction lost plaintext where records were lost or did not
// authenticate.
bool tls_damaged(const tls_facts &tls) {
    return tls.seen && (!tls.direction.gaps.empty() || tls.direction.records_failed || tls.direction.gaps_not_listed);
}

bool is_damaged(const flow_record &record) {
    if (record.failed_writes || record.open_failed) return true;
    return carving_damaged(record.http.carving) || tls_damaged(record.tls) ||
           carving_damaged(record.decrypted_http.carving);
}

// "TLS 1.3 example.org h2, 7 records decrypted": what a responder
// scans the table for.
std::string tls_text(const tls_facts &tls) {
    if (!tls.seen) return "";
    const tls_handshake_facts &h = tls.handshake;
    std::string text = h.version ? tls_version_text(h.version) : "TLS";
    if (!h.server_name.empty()) text += " " + h.server_name;
    if (!h.alpn.empty()) text += " " + h.alpn;
    if (h.resumed) text += " resumed";
    const tls_direction_facts &d = tls.direction;
    if (d.records_decrypted)
        text += ", " + std::to_string(d.records_decrypted) + " records decrypted";
    else if (d.not_decrypted)
        text += std::string(", not decrypted: ") + d.not_decrypted;
    else
        text += !tls.key_log_given ? ", no key log" : d.keys_found ? ", keys found" : ", keys missing";
    if (d.records_failed) text += ", " + std::to_string(d.records_failed) + " failed";
    if (!d.gaps.empty() || d.gaps_not_listed) text += ", gaps";
    return text;
}

std::string first_message_text(const http_carving &carving) {
    if (carving.messages.empty()) return "";
    const carved_message &m = carving.messages.front();
    std::string text;
    if (m.head.is_request) text = m.head.method + " " + m.head.target;
    else text = std::to_string(m.head.status) + (m.paired ? " " + m.request.method + " " + m.request.target : "");
    if (carving.messages.size() > 1) text += " (+" + std::to_string(carving.messages.size() - 1) + ")";
    return text;
}

bool larger(const html_index::flow_row &a, const html_index::flow_row &b) { return a.size > b.size; }

}  // namespace

const char *flow_outcome_name(flow_outcome outcome) {
    switch (outcome) {
    case flow_outcome::complete: return "complete";
    case flow_outcome::reset: return "reset";
    case flow_outcome::cut: return "cut";
    case flow_outcome::open: return "open";
    }
    return "open";
}

flow_outcome outcome_of(const flow_record &record) {
    if (record.facts.rst_seen) return flow_outcome::reset;
    if (record.facts.fin_seen) return flow_outcome::complete;
    return is_damaged(record) ? flow_outcome::cut : flow_outcome::open;
}

html_index::html_index(const std::string &page_path_) : page_path(page_path_), cwd(current_directory()) {
    std::string page = absolute_path(page_path, cwd);
    page_dir = page.substr(0, page.rfind('/'));
}

// Nearly every file lies in the output directory: the link to a directory
// is made once, and each file's adds its own name to it.
std::string html_index::link_to(const std::string &path) {
    if (path.empty()) return "";
    size_t slash = path.rfind('/');
    size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const char *name = path.c_str() + name_at;
    if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) return relative_link(page_dir, absolute_path(path, cwd));
    if (!link_dir_known || path.compare(0, name_at, link_dir) != 0) {
        link_dir = path.substr(0, name_at);
        link_prefix = relative_link(page_dir, absolute_path(link_dir + "x", cwd));
        link_prefix.pop_back();  // the "x" that stood for any name
        link_dir_known = true;
    }
    std::string link;
    link.reserve(link_prefix.size() + path.size() - name_at);
    link += link_prefix;
    append_percent_encoded(link, name, path.size() - name_at);
    return link;
}

// Past full_table_rows the rows become the largest flows, kept as a heap
// of bounded_table_rows, and the first damaged ones: the page stays tens of
// MB whatever the run's size.
void html_index::keep_row(flow_row row) {
    if (!bounded && rows.size() < full_table_rows) {
        rows.push_back(std::move(row));
        return;
    }
    if (!bounded) {
        bounded = true;
        for (const flow_row &kept : rows)
            if (kept.damaged && damaged.size() < bounded_table_rows) damaged.push_back(kept);
        std::sort(rows.begin(), rows.end(), larger);
        rows.resize(bounded_table_rows);
        std::make_heap(rows.begin(), rows.end(), larger);
    }
    if (row.damaged && damaged.size() < bounded_table_rows) damaged.push_back(row);
    if (row.size > rows.front().size) {
        std::pop_heap(rows.begin(), rows.end(), larger);
        rows.back() = std::move(row);
        std::push_heap(rows.begin(), rows.end(), larger);
    }
}

void html_index::count_tls(const tls_facts &tls) {
    if (!tls.seen) return;
    tls_counts.flows++;
    if (tls.has_plaintext && tls.direction.records_decrypted) tls_counts.decrypted++;
    if (!tls.key_log_given) tls_counts.no_key_log++;
    else if (!tls.direction.keys_found) tls_counts.keys_missing++;
}

void html_index::add_objects(const flow_objects &carved) {
    for (const carved_message &m : carved.carving.messages) {
        for (const carved_object &object : m.objects) {
            object_count++;
            objects_by_role[object.role]++;
            if (objects.size() >= full_table_rows) continue;
            object_row row;
            row.name = object.file.name;
            row.link = object.file.opened ? link_to(object.file.name) : "";
            row.role = object.role;
            row.md5 = object.file.opened && !object.file.error ? object.file.md5 : "";
            row.size = object.file.len;
            const request_facts asked = m.head.is_request ? request_facts{m.head.method, m.head.target} : m.request;
            row.request = asked.method.empty() ? "" : asked.method + " " + asked.target;
            row.status = m.head.is_request ? 0 : unsigned(m.head.status);
            row.decoding = std::string(object.role) == "decoded" && m.decoding ? m.decoding : "";
            row.outcome = !object.file.opened ? "not opened" : object.file.error ? "write failed"
                          : m.body_damage && std::string(object.role) != "header" ? m.body_damage : "complete";
            objects.push_back(row);
        }
    }
    for (const object_entry &e : carved.split) {
        object_count++;
        objects_by_role["split"]++;
        if (objects.size() >= full_table_rows || e.error) continue;
        object_row row;
        row.name = e.name;
        row.link = link_to(e.name);
        row.role = "split";
        row.md5 = e.md5;
        row.size = e.len;
        row.outcome = e.interrupted ? "interrupted" : "complete";
        objects.push_back(row);
    }
}

void html_index::add(const flow_record &record) {
    const flow &f = record.facts;
    flow_row row;
    row.src = address_text(f.src, f.family);
    row.dst = address_text(f.dst, f.family);
    row.sport = f.sport;
    row.dport = f.dport;
    row.size = record.filesize;
    row.packets = f.packet_count;
    row.start = f.tstart;
    row.end = f.tlast;
    row.md5 = record.md5;
    // An HTTPS flow's messages are those of its plaintext, as in the JSON.
    const http_carving &carving = record.http.carving.messages.empty() ? record.decrypted_http.carving
                                                                       : record.http.carving;
    row.http = first_message_text(carving);
    row.tls = tls_text(record.tls);
    if (record.tls.has_plaintext && record.tls.plaintext.opened) row.tls_link = link_to(record.tls.plaintext.name);
    row.outcome = outcome_of(record);
    row.damaged = is_damaged(record);
    // A flow that never stored a byte has its record but no file.
    row.link = record.open_failed || record.filesize == 0 ? "" : link_to(record.filename);
    flows++;
    bytes += record.filesize;
    spans.push_back(span{microseconds(f.tstart), microseconds(f.tlast), row.outcome});
    tally &talker = talkers[row.src];
    talker.bytes += record.filesize;
    talker.flows++;
    tally &port = ports[std::min(f.sport, f.dport)];
    port.bytes += record.filesize;
    port.flows++;
    add_objects(record.http);
    add_objects(record.decrypted_http);
    count_tls(record.tls);
    keep_row(std::move(row));
}
