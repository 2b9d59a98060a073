#include "report/html_index.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/prefault.h"
#include "report/html_text.h"
#include "report/scan_findings.h"
#include "report/tls_names.h"

namespace {

// Wraps rather than overflows on a capture's absurd seconds.
int64_t microseconds(const capture_time &time) {
    return int64_t(uint64_t(time.seconds) * 1000000 + time.microseconds());
}

const char *decoding_text(body_decoding outcome) {
    return outcome == body_decoding::not_tried ? nullptr : body_decoding_name(outcome);
}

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
    if (carving.hpack_desync || carving.damaged_streams_handed_on) return true;
    for (const h2_stream_record &s : carving.streams)
        if (h2_stream_damaged(s)) return true;
    return false;
}

// A TLS direction lost plaintext where records were lost or did not
// authenticate.
bool tls_damaged(const tls_facts &tls) {
    return tls.seen && (!tls.direction.gaps.empty() || tls.direction.records_failed || tls.direction.gaps_not_listed);
}

// What the record's own facts tell, without its carvings.
bool flow_damaged(const flow_record &record) {
    return record.failed_writes || record.open_failed || tls_damaged(record.tls) || record.coverage.damaged();
}

bool is_damaged(const flow_record &record) {
    return flow_damaged(record) || carving_damaged(record.http.carving) ||
           carving_damaged(record.decrypted_http.carving) || h2_damaged(record.http2) ||
           h2_damaged(record.decrypted_http2);
}

// A hole or a cut outweighs how the flow ended: its file is not what was
// sent, FIN or not.
flow_outcome outcome_with(bool fin, bool rst, bool damaged, bool holes_or_cuts) {
    if (holes_or_cuts) return flow_outcome::damaged;
    if (rst) return flow_outcome::reset;
    if (fin) return flow_outcome::complete;
    return damaged ? flow_outcome::cut : flow_outcome::open;
}

void append_number(std::string &out, uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_number(std::string &out, int value) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "TLS 1.3 example.org h2, 7 records decrypted": what a responder
// scans the table for.
void set_tls_text(std::string &text, const tls_facts &tls) {
    text.clear();
    if (!tls.seen) return;
    const tls_handshake_facts &h = tls.handshake;
    text += h.version ? tls_version_text(h.version) : "TLS";
    if (!h.server_name.empty()) text.append(" ").append(h.server_name);
    if (!h.alpn.empty()) text.append(" ").append(h.alpn);
    if (h.resumed) text += " resumed";
    const tls_direction_facts &d = tls.direction;
    if (d.records_decrypted) {
        text += ", ";
        append_number(text, d.records_decrypted);
        text += " records decrypted";
    } else if (d.not_decrypted != tls_undecrypted::none) {
        text.append(", not decrypted: ").append(tls_undecrypted_name(d.not_decrypted));
    } else {
        text += !tls.key_log_given ? ", no key log" : d.keys_found ? ", keys found" : ", keys missing";
    }
    if (d.records_failed) {
        text += ", ";
        append_number(text, d.records_failed);
        text += " failed";
    }
    if (!d.gaps.empty() || d.gaps_not_listed) text += ", gaps";
}

// "GET /index.html": empty without a method.
void set_request_text(std::string &text, const std::string &method, const std::string &target) {
    text.clear();
    if (!method.empty()) text.append(method).append(" ").append(target);
}

void set_message_text(std::string &text, const carved_message &m) {
    if (m.head.is_request) return set_request_text(text, m.head.method, m.head.target);
    text.clear();
    append_number(text, m.head.status);
    if (m.paired) text.append(" ").append(m.request.method).append(" ").append(m.request.target);
}

// A stream's request, and the status a server's direction sent.
void set_stream_text(std::string &text, const h2_stream_record &s, bool server) {
    set_request_text(text, s.method, s.path);
    if (!server || !s.status) return;
    std::string status;
    append_number(status, s.status);
    if (!text.empty()) status += " ";
    text.insert(0, status);
}

void set_with_more(std::string &text, const std::string &first, uint64_t count) {
    text = first;
    if (first.empty() || count <= 1) return;
    text += " (+";
    append_number(text, count - 1);
    text += ")";
}

const char *object_outcome(const object_entry &file, const char *damage, const char *role) {
    if (!file.opened) return "not opened";
    if (file.error) return "write failed";
    return damage && strcmp(role, "header") != 0 ? damage : "complete";
}

void set_md5(char (&out)[33], const std::string &md5) {
    size_t length = std::min(md5.size(), sizeof out - 1);
    memcpy(out, md5.data(), length);
    out[length] = '\0';
}

bool larger(const html_index::flow_row &a, const html_index::flow_row &b) { return a.size > b.size; }

bool ends_with(const std::string &text, const char *suffix) {
    const size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// -AH's files by the suffix of their names (response_split).
const char *split_file_holds(const std::string &name) {
    if (ends_with(name, "-HTTPBODY-GZIP")) return "the first response's body, gunzipped";
    if (ends_with(name, "-HTTPBODY")) return "every byte after the first response's header, as captured";
    if (ends_with(name, "-HTTP")) return "the first response's header";
    return "";
}

}  // namespace

const char *flow_outcome_name(flow_outcome outcome) {
    switch (outcome) {
    case flow_outcome::complete: return "complete";
    case flow_outcome::reset: return "reset";
    case flow_outcome::cut: return "cut";
    case flow_outcome::open: return "open";
    case flow_outcome::damaged: return "damaged";
    }
    return "open";
}

flow_outcome outcome_of(const flow_record &record) {
    return outcome_with(record.facts.fin_seen, record.facts.rst_seen, is_damaged(record), record.coverage.damaged());
}

std::string_view html_index::flow_row::text(flow_text which) const {
    size_t at = 0;
    for (size_t i = 0; i < which; i++) at += text_lengths[i];
    return {texts + at, text_lengths[which]};
}

void html_index::flow_in_progress::clear() {
    row = flow_row();
    for (std::string &text : texts) text.clear();
    fin = rst = damaged = false;
    first_message.clear();
    carving_messages = first_carving_messages = 0;
    first_stream.clear();
    first_streams = 0;
    first_streams_counted = false;
    talker_hashed = false;
}

html_index::html_index(const std::string &page_path_) : page_path(page_path_), cwd(current_directory()) {
    std::string page = absolute_path(page_path, cwd);
    page_dir = page.substr(0, page.rfind('/'));
}

std::string html_index::link_to(const std::string &path) const {
    return path.empty() ? "" : relative_link(page_dir, absolute_path(path, cwd));
}

html_index::flow_row html_index::kept_row() {
    flow_row row = current.row;
    size_t total = 0;
    for (size_t i = 0; i < flow_text_count; i++) {
        row.text_lengths[i] = uint32_t(current.texts[i].size());
        total += current.texts[i].size();
    }
    char *at = flow_texts.room(total);
    row.texts = at;
    for (const std::string &text : current.texts) at = std::copy(text.begin(), text.end(), at);
    return row;
}

void html_index::compact_flow_texts() {
    byte_arena kept;
    for (std::vector<flow_row> *table : {&rows, &damaged})
        for (flow_row &row : *table) {
            size_t total = 0;
            for (uint32_t length : row.text_lengths) total += length;
            char *at = kept.room(total);
            row.texts = static_cast<const char *>(memcpy(at, row.texts, total));
        }
    std::swap(flow_texts, kept);
    compact_flow_texts_at = 2 * flow_texts.bytes() + (1 << 20);
}

void html_index::start_bounded_table() {
    count_table_rows();
    bounded = true;
    for (const flow_row &kept : rows)
        if (kept.damaged && damaged.size() < bounded_table_rows) damaged.push_back(kept);
    std::sort(rows.begin(), rows.end(), larger);
    rows.resize(bounded_table_rows);
    rows.shrink_to_fit();
    std::make_heap(rows.begin(), rows.end(), larger);
    compact_flow_texts();
}

// Past full_table_rows the rows become the largest flows, kept as a heap
// of bounded_table_rows, and the first damaged ones: the page stays tens of
// MB whatever the run's size. A row's texts are copied only when it is
// kept, and those of rows dropped are left behind until the next compaction.
void html_index::keep_row() {
    if (!bounded && rows.size() < full_table_rows) {
        if (rows.empty()) rows.reserve(full_table_rows);
        prefault_after(rows);
        rows.push_back(kept_row());
        return;
    }
    if (!bounded) start_bounded_table();
    const flow_row &row = current.row;
    if (row.damaged && damaged.size() < bounded_table_rows) damaged.push_back(kept_row());
    if (row.size > rows.front().size) {
        std::pop_heap(rows.begin(), rows.end(), larger);
        rows.back() = kept_row();
        std::push_heap(rows.begin(), rows.end(), larger);
    }
    if (flow_texts.bytes() > compact_flow_texts_at) compact_flow_texts();
}

void html_index::count_tls(const tls_facts &tls) {
    if (!tls.seen) return;
    tls_counts.flows++;
    if (tls.has_plaintext && tls.direction.records_decrypted) tls_counts.decrypted++;
    if (!tls.key_log_given) tls_counts.no_key_log++;
    else if (!tls.direction.keys_found) tls_counts.keys_missing++;
}

void html_index::write(const message_part &part) {
    const carved_message &m = part.message;
    if (current.carving_messages++ == 0 && current.first_message.empty()) set_message_text(current.first_message, m);
    if (m.body_damage) current.damaged = true;
    const std::string &method = m.head.is_request ? m.head.method : m.request.method;
    set_request_text(request_text, method, m.head.is_request ? m.head.target : m.request.target);
    object_facts facts;
    facts.request = request_text;
    facts.host = m.url.domain;
    facts.status = m.head.is_request ? 0 : unsigned(m.head.status);
    facts.decoding = decoding_text(m.decoding);
    facts.damage = m.body_damage;
    facts.damage_lost_bytes = m.body_damage != nullptr;
    for (const carved_object &object : m.objects) add_object_row(object, facts);
}

// Nearly every file lies in the directory of the one before.
uint32_t html_index::directory_number(const std::string &path, size_t *name_at) {
    size_t slash = path.rfind('/');
    *name_at = slash == std::string::npos ? 0 : slash + 1;
    if (last_directory_known) {
        const std::string &last = file_directories[last_directory];
        if (last.size() == *name_at && path.compare(0, *name_at, last) == 0) return last_directory;
    }
    std::string_view directory(path.data(), *name_at);
    auto known = directory_numbers.find(directory);
    if (known == directory_numbers.end()) {
        known = directory_numbers.emplace(std::string(directory), uint32_t(file_directories.size())).first;
        file_directories.push_back(known->first);
    }
    last_directory = known->second;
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
html_index::file_link html_index::link_parts(uint32_t directory, std::string_view name) const {
    file_link link;
    if (name.empty()) return link;
    if (directory >= directory_links.size() || name == "." || name == "..")
        link.whole = link_to(file_directories[directory] + std::string(name));
    else link.directory = directory_links[directory], link.name = name;
    return link;
}

std::string html_index::link_in(uint32_t directory, std::string_view name) const {
    file_link parts = link_parts(directory, name);
    if (!parts.whole.empty()) return parts.whole;
    std::string link(parts.directory);
    append_percent_encoded(link, parts.name.data(), parts.name.size());
    return link;
}

std::string html_index::link_of(const flow_row &row) const { return link_in(row.directory, row.file_name()); }

std::string html_index::tls_link_of(const flow_row &row) const {
    return link_in(row.tls_directory, row.tls_file_name());
}

bool html_index::address_key::operator<(const address_key &other) const {
    if (family != other.family) return family < other.family;
    return memcmp(address.addr, other.address.addr, sizeof address.addr) < 0;
}

uint64_t html_index::objects_of_role(const char *role) const { return objects_by_role.of(role); }

std::string_view html_index::object_row::text(object_text which) const {
    size_t at = 0;
    for (size_t i = 0; i < which; i++) at += text_lengths[i];
    return {texts + at, text_lengths[which]};
}

bool html_index::start_object_row(const object_entry &entry, const char *role, const object_facts &facts,
                                  object_row *row) {
    object_count++;
    objects_by_role.count(role);
    if (objects.size() >= full_table_rows) return false;
    if (objects.empty()) objects.reserve(full_table_rows);
    prefault_after(objects);
    size_t name_at = 0;
    row->directory = directory_number(entry.name, &name_at);
    const bool digested = entry.opened && !entry.error;
    const std::string yara = yara_words(entry.findings), hash_lists = hash_list_words(entry.findings);
    const std::string_view texts[object_text_count] = {
        std::string_view(entry.name).substr(name_at),
        facts.request,
        entry.type.mime_type,
        entry.served_name,
        facts.host,
        digested ? std::string_view(entry.sha1) : std::string_view(),
        digested ? std::string_view(entry.sha256) : std::string_view(),
        yara,
        hash_lists,
    };
    size_t total = 0;
    for (size_t i = 0; i < object_text_count; i++) total += row->text_lengths[i] = uint32_t(texts[i].size());
    char *at = object_texts.room(total);
    row->texts = at;
    for (const std::string_view &text : texts) at = std::copy(text.begin(), text.end(), at);
    row->role = role;
    if (digested) set_md5(row->md5, entry.md5);
    row->size = entry.len;
    row->linked = entry.opened;
    return true;
}

// A row lost bytes when its file is not all it should hold: not made, a
// write failed, the run was stopped, or the capture lost part of its body.
void html_index::add_object_row(const carved_object &object, const object_facts &facts) {
    object_row row;
    const bool counted_damaged = !object.file.opened || object.file.error || object.file.interrupted ||
                                 (facts.damage_lost_bytes && strcmp(object.role, "header") != 0);
    if (counted_damaged) damaged_objects++;
    if (!start_object_row(object.file, object.role, facts, &row)) return;
    row.status = facts.status;
    if (strcmp(object.role, "decoded") == 0 && facts.decoding) row.decoding = facts.decoding;
    row.outcome = object.file.interrupted ? "interrupted" : object_outcome(object.file, facts.damage, object.role);
    row.damaged = counted_damaged;
    if (object.file.opened && !object.file.error && object.coverage.damaged()) {
        row.damaged = true;
        row.holes = object.coverage.holes;
        row.hole_bytes = object.coverage.hole_bytes;
        row.truncated_segments = object.coverage.truncated_segments;
    }
    objects.push_back(row);
}

void html_index::write(const split_part &part) {
    for (const object_entry &e : part.entries) {
        if (e.error) {
            object_count++;
            damaged_objects++;
            objects_by_role.count("split");
            continue;
        }
        object_row row;
        if (e.interrupted) damaged_objects++;
        if (!start_object_row(e, "split", object_facts(), &row)) continue;
        row.linked = true;
        row.holds = split_file_holds(e.name);
        row.outcome = e.interrupted ? "interrupted" : "complete";
        row.damaged = e.interrupted;
        objects.push_back(row);
    }
}

void html_index::write(const carving_part &part) {
    const http_carving &carving = part.carving;
    if (walk_damaged(carving)) current.damaged = true;
    if (current.carving_messages && !current.first_carving_messages)
        current.first_carving_messages = current.carving_messages;
    current.carving_messages = 0;
}

// A stream's objects, under the stream's request and status; a body that
// did not end whole says how it ended.
void html_index::write(const h2_stream_part &part) {
    const h2_stream_record &s = part.stream;
    if (h2_stream_damaged(s)) current.damaged = true;
    if (current.first_stream.empty()) set_stream_text(current.first_stream, s, part.server);
    if (!current.first_streams_counted) current.first_streams++;
    set_request_text(request_text, s.method, s.path);
    object_facts facts;
    facts.request = request_text;
    facts.host = s.url.domain;
    facts.status = unsigned(s.status);
    facts.decoding = decoding_text(s.decoding);
    facts.damage = s.outcome == h2_stream_outcome::complete ? nullptr : h2_stream_outcome_name(s.outcome);
    facts.damage_lost_bytes = s.outcome == h2_stream_outcome::gap || s.outcome == h2_stream_outcome::truncated;
    for (const carved_object &object : s.objects) add_object_row(object, facts);
}

void html_index::write(const h2_part &part) {
    const h2_carving &carving = part.carving;
    if (!carving.found) return;
    if (h2_damaged(carving)) current.damaged = true;
    for (const h2_stream_record &s : carving.streams) write(h2_stream_part{s, carving.server});
    // The first direction with streams gives the row its count.
    if (current.first_streams) current.first_streams_counted = true;
}

namespace {

// A QUIC connection's facts in a few words, in the TLS column: its version,
// the hello's SNI, ALPN and JA4, how far decryption went, its streams.
void set_quic_text(std::string &text, const std::vector<message_fact> &facts) {
    auto find = [&facts](const char *name) -> const message_fact * {
        for (const message_fact &fact : facts)
            if (strcmp(fact.name, name) == 0) return &fact;
        return nullptr;
    };
    text = "QUIC";
    for (const char *name : {"version", "sni", "alpn", "ja4"})
        if (const message_fact *fact = find(name)) text.append(" ").append(fact->text);
    if (const message_fact *status = find("decryption")) text.append(", ").append(status->text);
    const message_fact *reason = find("decryption_reason");
    if (reason && reason->text != "none") text.append(": ").append(reason->text);
    if (const message_fact *streams = find("streams")) {
        text += ", ";
        append_number(text, streams->number);
        text += " streams";
    }
}

}  // namespace

// A transfer's objects beside the HTTP ones: the command and the path on
// the server as the request, the user as the host.
void html_index::write(const ftp_part &part) {
    const ftp_session &session = part.session;
    if (!session.found) return;
    const std::string user = session.user.empty() ? std::string() : "ftp user " + session.user;
    for (const ftp_transfer_record &t : session.transfers) {
        if (t.damage != ftp_damage::none) current.damaged = true;
        request_text = std::string("FTP ") + ftp_verb_name(t.plan.verb);
        if (!t.plan.path.empty()) request_text += " " + t.plan.path;
        object_facts facts;
        facts.request = request_text;
        facts.host = user;
        facts.damage = t.damage == ftp_damage::none ? nullptr : ftp_damage_name(t.damage);
        facts.damage_lost_bytes = t.damage == ftp_damage::gap || t.damage == ftp_damage::short_of_size;
        for (const carved_object &object : t.objects) add_object_row(object, facts);
    }
}

// A file's object under its command and path; the share stands where a
// host would.
void html_index::write(const smb_part &part) {
    const smb_carving &carving = part.carving;
    if (!carving.found) return;
    for (const smb_file_record &file : carving.files) {
        request_text = std::string("SMB ") + (file.written ? "WRITE " : "READ ") + file.path;
        if (!file.user.empty()) request_text += " (" + file.user + ")";
        object_facts facts;
        facts.request = request_text;
        facts.host = file.tree;
        add_object_row(file.object, facts);
    }
}

// A mail message's rows stand beside the HTTP objects: the request column
// names the protocol and command, the host column the user.
void html_index::write(const mail_part &part) {
    const mail_message &m = part.message;
    if (m.damaged) current.damaged = true;
    std::string request = std::string(m.protocol == std::string("smtp") ? "SMTP " : "") + m.command;
    if (!m.header.subject.empty()) request += " " + m.header.subject;
    object_facts facts;
    facts.request = request;
    facts.host = m.user;
    const bool framing_cut = strcmp(m.end, "complete") != 0;
    for (const carved_object &object : m.objects) {
        // A part is damaged by its own bytes only; the message by any loss.
        const bool message = strcmp(object.role, "message") == 0;
        facts.damage_lost_bytes = object.coverage.damaged() || (message && framing_cut);
        facts.damage = !facts.damage_lost_bytes ? nullptr : framing_cut && message ? m.end : "gap";
        add_object_row(object, facts);
    }
}

// The page shows the columns it knows; a stage's other facts are in the
// XML and JSON reports. A QUIC connection's own facts go in the TLS column.
void html_index::write(const facts_part &part) {
    if (strcmp(part.name, "quic") == 0) set_quic_text(current.texts[tls_text], part.facts);
}

void html_index::write(const findings_part &part) { current.texts[findings_text] = findings_words(part.findings); }

void html_index::write(const tls_part &part) {
    const flow_record &record = part.record;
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
    if (!record.quic) set_tls_text(current.texts[tls_text], record.tls);
    size_t name_at = 0;
    if (record.tls.has_plaintext && record.tls.plaintext.opened) {
        row.tls_directory = directory_number(record.tls.plaintext.name, &name_at);
        current.texts[tls_file_name_text].assign(record.tls.plaintext.name, name_at, std::string::npos);
    }
    row.damaged = flow_damaged(record);
    row.holes = record.coverage.holes;
    row.hole_bytes = record.coverage.hole_bytes;
    row.truncated_segments = record.coverage.truncated_segments;
    if (record.coverage.damaged()) {
        flows_with_holes_or_cuts++;
        hole_bytes += record.coverage.hole_bytes;
    }
    current.fin = f.fin_seen;
    current.rst = f.rst_seen;
    // A flow that never stored a byte has its record but no file.
    if (!record.open_failed && record.filesize > 0) {
        row.directory = directory_number(record.filename, &name_at);
        current.texts[file_name_text].assign(record.filename, name_at, std::string::npos);
    }
    count_tls(record.tls);
    // Past the full table the source is counted at finish(): its place in
    // the index, most often a miss of the caches, is asked for now.
    if (bounded) {
        current.talker_hash = talkers.hash(address_key{row.family, row.src});
        current.talker_hashed = true;
        talkers.prefetch(current.talker_hash);
    }
}

// An HTTPS flow's messages are those of its plaintext, as in the JSON; a
// flow without HTTP/1 messages shows its first HTTP/2 stream.
void html_index::finish() {
    flow_row &row = current.row;
    if (current.first_message.empty())
        set_with_more(current.texts[http_text], current.first_stream, current.first_streams);
    else set_with_more(current.texts[http_text], current.first_message, current.first_carving_messages);
    row.damaged = row.damaged || current.damaged;
    if (row.damaged) damaged_flows++;
    row.outcome = outcome_with(current.fin, current.rst, row.damaged, row.holes || row.truncated_segments);
    flows++;
    bytes += row.size;
    keep_row();
    if (bounded) {
        const address_key source{row.family, row.src};
        count_flow(row, current.talker_hashed ? current.talker_hash : talkers.hash(source));
    }
    current.clear();
}

void html_index::count_flow(const flow_row &row, uint64_t talker_hash) {
    spans.push_back(span{microseconds(row.start), microseconds(row.end), row.outcome});
    talkers.find_or_add(address_key{row.family, row.src}, talker_hash).count(row.size);
    ports.at(std::min(row.sport, row.dport)).count(row.size);
}

// In the full table every flow has its row: what the tallies need is
// there, and counting the rows in one pass, with nothing else filling the
// caches, costs a fraction of what each count costs amid a flow's end.
// Each source's place in the index is asked for some rows ahead.
void html_index::count_table_rows() {
    if (bounded) return;
    spans.reserve(rows.size());
    constexpr size_t rows_ahead = 8;
    uint64_t hashes[rows_ahead];
    auto hash_of = [this](const flow_row &row) { return talkers.hash(address_key{row.family, row.src}); };
    for (size_t i = rows_counted; i < rows.size() && i < rows_counted + rows_ahead; i++)
        hashes[i % rows_ahead] = hash_of(rows[i]);
    for (; rows_counted < rows.size(); rows_counted++) {
        const uint64_t hash = hashes[rows_counted % rows_ahead];
        const size_t ahead = rows_counted + rows_ahead;
        if (ahead < rows.size()) {
            hashes[ahead % rows_ahead] = hash_of(rows[ahead]);
            talkers.prefetch(hashes[ahead % rows_ahead]);
        }
        count_flow(rows[rows_counted], hash);
    }
}

void html_index::add(const flow_record &record) { write_whole_record(*this, record); }
