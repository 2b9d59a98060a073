#include "report/html_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "report/html_text.h"
#include "report/tls_names.h"

namespace {

int64_t microseconds(const struct timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// The bytes the capture lost from this flow, as far as the record tells.
bool walk_damaged(const http_carving &carving) {
    return carving.gaps_skipped || carving.stop == walk_stop::gap || carving.stop == walk_stop::body_truncated ||
           carving.stop == walk_stop::incomplete_head;
}

bool carving_damaged(const http_carving &carving) {
    for (const carved_message &m : carving.messages)
        if (m.body_damage) return true;
    return walk_damaged(carving);
}

// A stream that ended in a hole or with the capture lost part of its
// body; a reset is the peer's choice, and a capped body brisand's.
bool h2_damaged(const h2_carving &carving) {
    if (!carving.found) return false;
    if (carving.hpack_desync) return true;
    for (const h2_stream_record &s : carving.streams)
        if (!strcmp(s.outcome, "gap") || !strcmp(s.outcome, "truncated")) return true;
    return false;
}

// A TLS direction lost plaintext where records were lost or did not
// authenticate.
bool tls_damaged(const tls_facts &tls) {
    return tls.seen && (!tls.direction.gaps.empty() || tls.direction.records_failed || tls.direction.gaps_not_listed);
}

// What the record's own facts tell, without its carvings.
bool flow_damaged(const flow_record &record) {
    return record.failed_writes || record.open_failed || tls_damaged(record.tls);
}

bool is_damaged(const flow_record &record) {
    return flow_damaged(record) || carving_damaged(record.http.carving) ||
           carving_damaged(record.decrypted_http.carving) ||
           h2_damaged(record.http2) || h2_damaged(record.decrypted_http2);
}

flow_outcome outcome_with(bool fin, bool rst, bool damaged) {
    if (rst) return flow_outcome::reset;
    if (fin) return flow_outcome::complete;
    return damaged ? flow_outcome::cut : flow_outcome::open;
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

std::string message_text(const carved_message &m) {
    if (m.head.is_request) return m.head.method + " " + m.head.target;
    return std::to_string(m.head.status) + (m.paired ? " " + m.request.method + " " + m.request.target : "");
}

// A stream's request, and the status a server's direction sent.
std::string stream_text(const h2_stream_record &s, bool server) {
    std::string request = s.method.empty() ? "" : s.method + " " + s.path;
    if (!server || !s.status) return request;
    return std::to_string(s.status) + (request.empty() ? "" : " " + request);
}

std::string with_more(const std::string &first, uint64_t count) {
    if (first.empty() || count <= 1) return first;
    return first + " (+" + std::to_string(count - 1) + ")";
}

const char *object_outcome(const object_entry &file, const char *damage, const std::string &role) {
    if (!file.opened) return "not opened";
    if (file.error) return "write failed";
    return damage && role != "header" ? damage : "complete";
}

void set_md5(char (&out)[33], const std::string &md5) {
    size_t length = std::min(md5.size(), sizeof out - 1);
    memcpy(out, md5.data(), length);
    out[length] = '\0';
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
    return outcome_with(record.facts.fin_seen, record.facts.rst_seen, is_damaged(record));
}

html_index::html_index(const std::string &page_path_) : page_path(page_path_), cwd(current_directory()) {
    std::string page = absolute_path(page_path, cwd);
    page_dir = page.substr(0, page.rfind('/'));
}

std::string html_index::link_to(const std::string &path) const {
    return path.empty() ? "" : relative_link(page_dir, absolute_path(path, cwd));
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

void html_index::add_message(const carved_message &m) {
    if (current.carving_messages++ == 0 && current.first_message.empty()) current.first_message = message_text(m);
    if (m.body_damage) current.damaged = true;
    const request_facts asked = m.head.is_request ? request_facts{m.head.method, m.head.target} : m.request;
    object_facts facts;
    facts.request = asked.method.empty() ? "" : asked.method + " " + asked.target;
    facts.status = m.head.is_request ? 0 : unsigned(m.head.status);
    facts.decoding = m.decoding;
    facts.damage = m.body_damage;
    for (const carved_object &object : m.objects) add_object_row(object, facts);
}

// Nearly every file lies in the directory of the one before.
uint32_t html_index::directory_number(const std::string &path, std::string *name) {
    size_t slash = path.rfind('/');
    size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    name->assign(path, name_at, std::string::npos);
    if (last_directory_known) {
        const std::string &last = file_directories[last_directory];
        if (last.size() == name_at && path.compare(0, name_at, last) == 0) return last_directory;
    }
    auto known = directory_numbers.emplace(path.substr(0, name_at), uint32_t(file_directories.size()));
    if (known.second) file_directories.push_back(known.first->first);
    last_directory = known.first->second;
    last_directory_known = true;
    return last_directory;
}

void html_index::make_directory_links() {
    directory_links.clear();
    for (const std::string &directory : file_directories) {
        std::string prefix = relative_link(page_dir, absolute_path(directory + "x", cwd));
        prefix.pop_back();  // the "x" that stood for any name
        directory_links.push_back(prefix);
    }
}

// Nearly every file lies in the output directory: the link to a directory
// is made once, and each file's adds its own name to it.
std::string html_index::link_in(uint32_t directory, const std::string &name) const {
    if (name.empty()) return "";
    if (directory >= directory_links.size() || name == "." || name == "..")
        return link_to(file_directories[directory] + name);
    std::string link;
    link.reserve(directory_links[directory].size() + name.size());
    link += directory_links[directory];
    append_percent_encoded(link, name.data(), name.size());
    return link;
}

std::string html_index::link_of(const flow_row &row) const { return link_in(row.directory, row.file_name); }

std::string html_index::tls_link_of(const flow_row &row) const { return link_in(row.tls_directory, row.tls_file_name); }

bool html_index::address_key::operator<(const address_key &other) const {
    if (family != other.family) return family < other.family;
    return memcmp(address.addr, other.address.addr, sizeof address.addr) < 0;
}

bool html_index::start_object_row(const std::string &path, const char *role, object_row *row) {
    object_count++;
    objects_by_role[role]++;
    if (objects.size() >= full_table_rows) return false;
    row->directory = directory_number(path, &row->file_name);
    row->role = role;
    return true;
}

void html_index::add_object_row(const carved_object &object, const object_facts &facts) {
    object_row row;
    if (!start_object_row(object.file.name, object.role, &row)) return;
    row.linked = object.file.opened;
    if (object.file.opened && !object.file.error) set_md5(row.md5, object.file.md5);
    row.size = object.file.len;
    row.request = facts.request;
    row.status = facts.status;
    if (std::string(object.role) == "decoded" && facts.decoding) row.decoding = facts.decoding;
    row.outcome = object_outcome(object.file, facts.damage, object.role);
    objects.push_back(row);
}

void html_index::add_split(const std::vector<object_entry> &entries) {
    for (const object_entry &e : entries) {
        object_row row;
        if (e.error) {
            object_count++;
            objects_by_role["split"]++;
            continue;
        }
        if (!start_object_row(e.name, "split", &row)) continue;
        row.linked = true;
        set_md5(row.md5, e.md5);
        row.size = e.len;
        row.outcome = e.interrupted ? "interrupted" : "complete";
        objects.push_back(row);
    }
}

void html_index::end_carving(const http_carving &carving) {
    if (walk_damaged(carving)) current.damaged = true;
    if (current.carving_messages && !current.first_carving_messages)
        current.first_carving_messages = current.carving_messages;
    current.carving_messages = 0;
}

// A stream's objects, under the stream's request and status; a body that
// did not end whole says how it ended.
void html_index::add_h2(const h2_carving &carving) {
    if (!carving.found) return;
    if (h2_damaged(carving)) current.damaged = true;
    if (current.first_stream.empty() && !carving.streams.empty()) {
        current.first_stream = stream_text(carving.streams.front(), carving.server);
        current.first_streams = carving.streams.size();
    }
    for (const h2_stream_record &s : carving.streams) {
        object_facts facts;
        facts.request = s.method.empty() ? "" : s.method + " " + s.path;
        facts.status = unsigned(s.status);
        facts.decoding = s.decoding;
        facts.damage = std::string(s.outcome) == "complete" ? nullptr : s.outcome;
        for (const carved_object &object : s.objects) add_object_row(object, facts);
    }
}

void html_index::add_tls(const flow_record &record) {
    const flow &f = record.facts;
    flow_row &row = current.row;
    row.src = f.src;
    row.dst = f.dst;
    row.family = f.family;
    row.sport = f.sport;
    row.dport = f.dport;
    row.size = record.filesize;
    row.packets = f.packet_count;
    row.start = f.tstart;
    row.end = f.tlast;
    set_md5(row.md5, record.md5);
    row.tls = tls_text(record.tls);
    if (record.tls.has_plaintext && record.tls.plaintext.opened)
        row.tls_directory = directory_number(record.tls.plaintext.name, &row.tls_file_name);
    row.damaged = flow_damaged(record);
    current.fin = f.fin_seen;
    current.rst = f.rst_seen;
    // A flow that never stored a byte has its record but no file.
    if (!record.open_failed && record.filesize > 0) row.directory = directory_number(record.filename, &row.file_name);
    count_tls(record.tls);
}

// An HTTPS flow's messages are those of its plaintext, as in the JSON; a
// flow without HTTP/1 messages shows its first HTTP/2 stream.
void html_index::finish() {
    flow_row row = std::move(current.row);
    row.http = current.first_message.empty() ? with_more(current.first_stream, current.first_streams)
                                             : with_more(current.first_message, current.first_carving_messages);
    row.damaged = row.damaged || current.damaged;
    row.outcome = outcome_with(current.fin, current.rst, row.damaged);
    current = flow_in_progress();
    flows++;
    bytes += row.size;
    spans.push_back(span{microseconds(row.start), microseconds(row.end), row.outcome});
    tally &talker = talkers[address_key{row.family, row.src}];
    talker.bytes += row.size;
    talker.flows++;
    tally &port = ports[std::min(row.sport, row.dport)];
    port.bytes += row.size;
    port.flows++;
    keep_row(std::move(row));
}

void html_index::add(const flow_record &record) { write_whole_record(*this, record); }
