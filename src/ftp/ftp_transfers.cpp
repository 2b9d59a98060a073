#include "ftp/ftp_transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "flow/tcpip.h"
#include "http/served_names.h"
#include "output/object_file.h"
#include "output/output_directory.h"

namespace {

constexpr uint16_t ftp_control_port = 21;
constexpr size_t ascii_chunk_bytes = 64 * 1024;  // what the TYPE A conversion writes at once
constexpr size_t max_file_name_bytes = 255;      // NAME_MAX of the file systems evidence lands on

bool same_address(const ipaddr &a, const ipaddr &b) { return a == b; }

}  // namespace

const char *ftp_damage_name(ftp_damage damage) {
    switch (damage) {
    case ftp_damage::none: return "";
    case ftp_damage::no_data_connection: return "no data connection";
    case ftp_damage::gap: return "gap";
    case ftp_damage::short_of_size: return "short";
    case ftp_damage::over_size: return "longer than announced";
    case ftp_damage::failed: return "failed";
    case ftp_damage::unfinished: return "unfinished";
    case ftp_damage::not_written: return "not written";
    }
    return "";
}

bool is_ftp_control(const flow_addr &key) { return key.sport == ftp_control_port || key.dport == ftp_control_port; }

void ftp_data_flows::keep(const ended_flow &flow) {
    const class flow &f = flow.facts;
    if (is_ftp_control(f) || ids.count(f.id)) return;
    if (flows.size() >= max_kept_data_flows) forget_oldest();
    ids.insert(f.id);
    kept_data_flow kept;
    kept.key = f;
    kept.id = f.id;
    kept.start = f.tstart;
    const flow_output &o = flow.output;
    if (o.file.requested) kept.path = o.flow_pathname;
    kept.size = o.file_extent;
    kept.holes = o.coverage.holes_below(o.file_extent);
    const uint64_t index = first_index + flows.size();
    flows.push_back(std::move(kept));
    by_port.emplace(f.sport, index);
    if (f.dport != f.sport) by_port.emplace(f.dport, index);
}

void ftp_data_flows::forget_oldest() {
    const kept_data_flow &oldest = flows.front();
    if (!oldest.taken) forgotten_count++;
    for (uint16_t port : {oldest.key.sport, oldest.key.dport}) {
        auto range = by_port.equal_range(port);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == first_index) {
                by_port.erase(it);
                break;
            }
    }
    ids.erase(oldest.id);
    flows.pop_front();
    first_index++;
}

kept_data_flow *ftp_data_flows::find(const ipaddr &address, uint16_t port, bool sender, const ipaddr &peer,
                                     const capture_time &since) {
    kept_data_flow *best = nullptr;
    auto range = by_port.equal_range(port);
    for (auto it = range.first; it != range.second; ++it) {
        kept_data_flow &k = flows[size_t(it->second - first_index)];
        if (k.taken || k.start < since) continue;
        const ipaddr &own = sender ? k.key.src : k.key.dst;
        const uint16_t own_port = sender ? k.key.sport : k.key.dport;
        const ipaddr &other = sender ? k.key.dst : k.key.src;
        if (own_port != port || !same_address(own, address)) continue;
        if (!same_address(other, peer)) continue;
        if (!best || k.start < best->start || (k.start == best->start && k.id < best->id)) best = &k;
    }
    return best;
}

namespace {

// The object's name from the server's: the last part of the path the
// command named, made safe; the command for a listing or an unnamed file.
std::string object_suffix(const ftp_transfer_plan &plan) {
    std::string name = plan.argument;
    // A listing's argument is options and a pattern, not a file.
    if (plan.verb == ftp_verb::list || plan.verb == ftp_verb::nlst || plan.verb == ftp_verb::mlsd) name.clear();
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    name = safe_file_name(name);
    return name.empty() ? ftp_verb_name(plan.verb) : name;
}

// The object's path: the flow file's, the infix, and as much of the
// server's name as a file name holds (NAME_MAX bytes, never cut inside a
// UTF-8 sequence); a hostile server's long name would otherwise leave the
// object unwritten.
std::string object_path(const std::string &flow_path, const char *infix, const std::string &served) {
    const size_t slash = flow_path.find_last_of('/');
    const size_t taken = flow_path.size() - (slash == std::string::npos ? 0 : slash + 1) + strlen(infix);
    if (taken >= max_file_name_bytes) return flow_path + infix;
    size_t keep = std::min(served.size(), max_file_name_bytes - taken);
    while (keep > 0 && keep < served.size() && (uint8_t(served[keep]) & 0xC0) == 0x80) keep--;
    return flow_path + infix + served.substr(0, keep);
}

// The data connection's own bytes, holes left as holes.
carved_object copy_data(file_ring &ring, const ftp_settings &settings, const mapped_flow &data,
                        const std::string &name, const std::string &served) {
    object_file file(ring, name);
    if (settings.identify_objects) file.identify_type();
    if (file.open() && data.bytes.len > 0) file.copy_sparse(data.bytes.data, byte_span{0, data.bytes.len}, data.holes);
    carved_object object = closed_object("data", file, name, 0);
    object.file.served_name = served;
    return object;
}

// The end of the piece of bytes from at that one chunk of room converts:
// never between the CR and the LF of one line end.
size_t next_line_end_piece(byte_view bytes, size_t at, size_t room) {
    size_t end = std::min(bytes.len, at + room);
    if (end < bytes.len && end > at + 1 && bytes.u8(end - 1) == '\r') end--;
    return end;
}

// The piece from at with each CR LF made LF, into out: its size.
size_t lf_line_ends(byte_view bytes, size_t at, uint8_t *out, size_t room) {
    const size_t end = next_line_end_piece(bytes, at, room);
    size_t written = 0;
    while (at < end) {
        const void *cr = memchr(bytes.data + at, '\r', end - at);
        const size_t run = cr ? size_t(static_cast<const uint8_t *>(cr) - (bytes.data + at)) : end - at;
        memcpy(out + written, bytes.data + at, run);
        written += run;
        at += run;
        if (at == end) break;
        if (bytes.u8(at + 1) != '\n' || at + 1 >= bytes.len) out[written++] = '\r';  // a CR alone stays
        at++;
    }
    return written;
}

// TYPE A: the network's CR LF line ends made the LF a Unix server keeps,
// up to the first hole (past it the count of line ends is not known).
carved_object convert_line_ends(file_ring &ring, const ftp_settings &settings, const mapped_flow &data,
                                const std::string &name, const std::string &served, uint64_t *converted) {
    object_file file(ring, name);
    if (settings.identify_objects) file.identify_type();
    if (file.open()) {
        const byte_view whole = data.bytes.first(size_t(bytes_before_hole(data.holes, byte_span{0, data.bytes.len})));
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[ascii_chunk_bytes]);
        for (size_t at = 0; at < whole.len;) {
            const size_t taken = lf_line_ends(whole, at, chunk.get(), ascii_chunk_bytes);
            if (!file.write(chunk.get(), taken)) break;
            at = next_line_end_piece(whole, at, ascii_chunk_bytes);
        }
        *converted = file.written();
    }
    carved_object object = closed_object("converted", file, name, 0);
    object.file.served_name = served;
    return object;
}

// What the bytes say against what the dialogue announced.
ftp_damage judge(const ftp_transfer_record &t) {
    const ftp_transfer_plan &p = t.plan;
    if (t.hole_bytes > 0) return ftp_damage::gap;
    if (p.size.has && p.verb == ftp_verb::retr) {
        const uint64_t expected = p.rest <= p.size.bytes ? p.size.bytes - p.rest : 0;
        const uint64_t got = p.type == 'A' ? t.converted_bytes : t.data_bytes;
        // A server that counts its ASCII file's size may send it with CR LF,
        // or the size its file has on the wire: either is whole.
        if (got < expected && !(p.type == 'A' && t.data_bytes == expected)) return ftp_damage::short_of_size;
        if (got > expected && !(p.type == 'A' && t.data_bytes == expected)) return ftp_damage::over_size;
    }
    if (p.final_reply == 0) return ftp_damage::unfinished;
    if (p.final_reply >= 400) return ftp_damage::failed;
    return ftp_damage::none;
}

bool written_whole(const carved_object &object) {
    const object_entry &e = object.file;
    return e.opened && e.error == 0 && !e.interrupted;
}

void carve_transfer(file_ring &ring, const ftp_settings &settings, const kept_data_flow &data,
                    ftp_transfer_record &t) {
    t.data_flow = data.path;
    t.data_bytes = data.size;
    t.hole_bytes = 0;
    for (const byte_span &hole : data.holes) t.hole_bytes += hole.len;
    mapped_flow mapped;
    if (!data.path.empty() && data.size > 0 && mapped.map(ring, data.path)) mapped.note_holes(data.holes);
    if (mapped.bytes.len < data.size) t.hole_bytes += data.size - mapped.bytes.len;  // not there to be read
    const std::string served = object_suffix(t.plan);
    // A connection that carried no byte has no file to name an object
    // after: the transfer is recorded, with no bytes.
    if (data.path.empty()) {
        t.damage = judge(t);
        return;
    }
    t.objects.push_back(copy_data(ring, settings, mapped, object_path(data.path, "-FTP-", served), served));
    if (t.plan.type == 'A')
        t.objects.push_back(convert_line_ends(ring, settings, mapped, object_path(data.path, "-FTP-LF-", served),
                                              served, &t.converted_bytes));
    t.damage = judge(t);
    for (const carved_object &object : t.objects)
        if (t.damage == ftp_damage::none && !written_whole(object)) t.damage = ftp_damage::not_written;
}

// Where the bytes of a transfer travel: the sender's end is the announced
// one when the server listens (passive) and sends (a download), or the
// client listens (active) and sends (an upload).
kept_data_flow *data_flow_of(const ftp_transfer_plan &p, const ftp_control_files &control,
                             ftp_data_flows &data_flows, const capture_time &since) {
    if (p.mode == ftp_data_mode::none) return nullptr;
    const bool passive = p.mode == ftp_data_mode::passive;
    const bool from_server = ftp_verb_from_server(p.verb);
    const ipaddr &client = control.client_key.src;
    const ipaddr &server = control.client_key.dst;
    // EPSV names the port only: the control connection's server address;
    // a PASV address may be one a NAT rewrote, so the server's own comes
    // second.
    const ipaddr announced = p.endpoint.family != 0 ? p.endpoint.address : (passive ? server : client);
    const ipaddr &peer = passive ? client : server;
    const bool announced_sends = passive == from_server;
    kept_data_flow *found = data_flows.find(announced, p.endpoint.port, announced_sends, peer, since);
    if (!found && passive && !(announced == server))
        found = data_flows.find(server, p.endpoint.port, announced_sends, peer, since);
    return found;
}

}  // namespace

ftp_session carve_ftp_session(file_ring &ring, const ftp_settings &settings,
                              const ftp_control_files &control, ftp_data_flows &data_flows) {
    ftp_session session;
    mapped_flow client, server;
    if (!control.client_path.empty()) client.map(ring, control.client_path);
    if (!control.server_path.empty()) server.map(ring, control.server_path);
    const uint64_t client_whole = bytes_before_hole(control.client_holes, byte_span{0, client.bytes.len});
    const uint64_t server_whole = bytes_before_hole(control.server_holes, byte_span{0, server.bytes.len});
    const ftp_dialogue dialogue = read_ftp_dialogue(client.bytes.first(size_t(client_whole)),
                                                    server.bytes.first(size_t(server_whole)), settings.keep_password);
    session.found = true;
    session.user = dialogue.user;
    session.password_sent = dialogue.password_sent;
    session.password = dialogue.password;
    session.commands = dialogue.commands;
    session.transfers_not_kept = dialogue.transfers_not_kept;
    session.lines_dropped = dialogue.lines_dropped;
    session.gap = client_whole < client.bytes.len || server_whole < server.bytes.len;
    capture_time since = control.start;
    for (const ftp_transfer_plan &plan : dialogue.transfers) {
        ftp_transfer_record t;
        t.index = unsigned(session.transfers.size() + 1);
        t.plan = plan;
        kept_data_flow *data = data_flow_of(plan, control, data_flows, since);
        if (data) {
            data->taken = true;
            since = data->start;
            if (settings.carve) carve_transfer(ring, settings, *data, t);
            else t.damage = judge(t);
        } else {
            t.damage = ftp_damage::no_data_connection;
            session.data_flows_forgotten = data_flows.forgotten();
        }
        session.transfers.push_back(std::move(t));
    }
    return session;
}

// The names are the server's, so only a listing of the folder finds them.
void remove_stale_ftp_objects(const output_directory &directory, const std::string &flow_path) {
    const std::string relative = directory.relative(flow_path);
    const size_t slash = relative.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : relative.substr(0, slash);
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string prefix = name + "-FTP-";
    const std::string beside = flow_path.substr(0, flow_path.size() - name.size());
    const int fd = openat(directory.descriptor(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR *listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(listing))
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) stale.push_back(beside + entry->d_name);
    closedir(listing);
    for (const std::string &name : stale) directory.remove_entry(name);
}
