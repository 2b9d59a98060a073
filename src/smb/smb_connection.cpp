#include "smb/smb_connection.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/termination.h"
#include "flow/stream_coverage.h"
#include "http/served_names.h"
#include "output/object_file.h"
#include "smb/smb2_message.h"

namespace {

const char *const drop_names[smb_drop_count] = {
    "resynchronised",
    "message_in_hole",
    "bad_header",
    "bad_body",
    "encrypted",
    "compressed",
    "response_without_request",
    "pending_table_full",
    "open_file_table_full",
    "unknown_file",
    "offset_leap",
    "write_failed",
};

// The header and the longest fixed part a carved command reads (a CREATE
// response's): a message whose first bytes up to here touch a hole is not
// read.
const uint64_t fixed_fields_bytes = smb2_header_bytes + 88;
const unsigned termination_check_messages = 4096;

bool hole_within(const std::vector<byte_span> &holes, uint64_t begin, uint64_t end) {
    auto hole = std::lower_bound(holes.begin(), holes.end(), begin,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    return hole != holes.end() && hole->offset < end;
}

// One SMB2 message of a direction: its bytes from its header on, and
// where it lies in the stream.
struct message_at {
    byte_view message;            // as far as the stream holds it
    uint64_t declared_bytes = 0;  // its length as its framing gives it
    uint64_t stream_offset = 0;   // of its header
    smb2_header header;
    bool first_in_chain = true;
    const smb_stream_bytes *source = nullptr;  // the direction's stream, or a decompressed message
};

// A direction's messages one after the other: the session messages, and
// the SMB2 messages compounded in each; after a hole or bytes that are no
// session message, the next that is.
class direction_walk {
public:
    direction_walk(const smb_stream_bytes &stream_, smb_carving &counts_) : stream(stream_), counts(counts_) {}
    // The next message; one from a compressed message lies in a buffer that
    // the following call may reuse.
    bool next(message_at *m);
    bool done() const { return at >= stream.bytes.len && !in_chain; }

private:
    const smb_stream_bytes &stream;
    smb_carving &counts;
    uint64_t at = 0;  // the next session header
    bool in_chain = false;
    bool chain_start = false;
    uint64_t chain_at = 0, chain_end = 0, declared_end = 0;
    const smb_stream_bytes *chain_source = nullptr;  // where the chain lies
    std::vector<uint8_t> decompressed;               // the last compressed message's SMB2 message
    smb_stream_bytes decompressed_bytes;
    bool next_in_chain(message_at *m);
    void resynchronise(uint64_t from);
    void take_compressed(uint64_t body, uint64_t end);
    bool touches_hole(uint64_t begin, uint64_t end) const { return hole_within(stream.holes, begin, end); }
};

void direction_walk::resynchronise(uint64_t from) {
    counts.drops[size_t(smb_drop::resynchronised)]++;
    const byte_view bytes = stream.bytes;
    for (uint64_t q = from; q + 8 <= bytes.len; q++) {
        const uint8_t *found = static_cast<const uint8_t *>(memchr(bytes.data + q + 5, 'S', bytes.len - q - 5));
        if (!found) break;
        q = uint64_t(found - bytes.data) - 5;
        if (q + 8 > bytes.len) break;  // an 'S' among the last bytes begins no header
        if (bytes.data[q] != 0 || memcmp(bytes.data + q + 5, "SMB", 3) != 0) continue;
        const uint8_t protocol = bytes.data[q + 4];
        if (protocol != 0xFE && protocol != 0xFD) continue;
        if (protocol == 0xFE && (bytes.u8(q + 8) != smb2_header_bytes || bytes.u8(q + 9) != 0)) continue;
        if (touches_hole(q, q + 10)) continue;
        at = q;
        return;
    }
    at = bytes.len;
}

bool direction_walk::next_in_chain(message_at *m) {
    const smb_stream_bytes &source = *chain_source;
    const uint64_t start = chain_at;
    const uint64_t available = std::min<uint64_t>(chain_end, source.bytes.len) - std::min(start, chain_end);
    m->message = source.bytes.from(size_t(start)).first(size_t(available));
    m->stream_offset = start;
    m->first_in_chain = chain_start;
    m->source = &source;
    chain_start = false;
    in_chain = false;
    if (hole_within(source.holes, start, std::min(start + fixed_fields_bytes, declared_end))) {
        counts.drops[size_t(smb_drop::message_in_hole)]++;
        return false;
    }
    if (read_smb2_header(m->message, declared_end - start, &m->header) != smb2_header_outcome::ok) {
        counts.drops[size_t(smb_drop::bad_header)]++;
        return false;
    }
    const uint32_t next = m->header.next_command;
    m->declared_bytes = next ? next : declared_end - start;
    m->message = m->message.first(size_t(m->declared_bytes));
    if (next) {
        chain_at = start + next;
        in_chain = true;
    }
    counts.messages++;
    if (m->header.flags & smb2_flag_signed) counts.signed_messages++;
    return true;
}

// A compression transform whose bytes the capture holds whole is undone,
// and its message read as any other; one it cannot undo is counted.
void direction_walk::take_compressed(uint64_t body, uint64_t end) {
    counts.compressed_messages++;
    if (end > stream.bytes.len || touches_hole(body, end) ||
        decompress_message(stream.bytes.from(size_t(body)).first(size_t(end - body)), decompressed) !=
            smb_decompression::ok) {
        counts.drops[size_t(smb_drop::compressed)]++;
        return;
    }
    decompressed_bytes.bytes = byte_view{decompressed.data(), decompressed.size()};
    decompressed_bytes.name_base = stream.name_base;
    chain_at = 0;
    chain_end = declared_end = decompressed.size();
    chain_source = &decompressed_bytes;
    in_chain = chain_start = true;
}

bool direction_walk::next(message_at *m) {
    const byte_view bytes = stream.bytes;
    for (;;) {
        if (in_chain) {
            if (next_in_chain(m)) return true;
            continue;
        }
        if (at >= bytes.len) return false;
        if (touches_hole(at, at + smb_session_header_bytes + 4)) {
            auto hole = std::lower_bound(stream.holes.begin(), stream.holes.end(), at,
                                         [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
            counts.drops[size_t(smb_drop::message_in_hole)]++;
            resynchronise(std::max(at, hole->end()));
            continue;
        }
        smb_session_message session;
        smb_frame_outcome outcome = read_session_message(bytes.from(size_t(at)), &session);
        if (outcome == smb_frame_outcome::keepalive) {
            at += smb_session_header_bytes;
            continue;
        }
        if (outcome != smb_frame_outcome::ok) {
            resynchronise(at + 1);
            continue;
        }
        const uint64_t body = at + smb_session_header_bytes;
        at = body + session.length;
        if (session.kind == smb_message_kind::encrypted) {
            counts.encrypted_messages++;
            counts.drops[size_t(smb_drop::encrypted)]++;
        } else if (session.kind == smb_message_kind::compressed) {
            take_compressed(body, at);
        } else if (session.kind == smb_message_kind::smb2) {
            chain_at = body;
            chain_end = std::min<uint64_t>(at, bytes.len);
            declared_end = at;
            chain_source = &stream;
            in_chain = chain_start = true;
        }
    }
}

// A request that waits for its response, by its message id.
struct pending_request {
    uint16_t command = 0;
    uint64_t session_id = 0;
    uint32_t tree_id = 0;
    smb2_file_id file;
    bool file_from_create = false;  // compounded after a CREATE: its file is the one that CREATE opens
    uint64_t create_message_id = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    std::string name;        // a CREATE's path, a TREE_CONNECT's share
    byte_span write_data;    // a related WRITE's data, in the client's stream, carved at its response
    bool has_write_data = false;
};

// One direction's bytes of a file, written into its object as they come.
struct object_part {
    std::unique_ptr<object_file> file;
    stream_coverage coverage;
    smb_file_record record;
    uint64_t data_end = 0;  // past the last byte written
    bool started = false;
    bool failed = false;
};

struct open_file {
    smb2_file_id id;
    std::string path, tree, user;
    bool size_known = false;
    bool size_from_close = false;  // a WRITE's file has its size only once closed
    uint64_t size = 0;
    object_part read, write;
};

class connection_carver {
public:
    connection_carver(file_ring &ring_, const smb_connection_input &input_)
        : ring(ring_), input(input_), client_walk(input_.client, result.client),
          server_walk(input_.server, result.server) {
        result.client.client = true;
    }
    smb_connection_carving run();

private:
    file_ring &ring;
    const smb_connection_input &input;
    smb_connection_carving result;
    direction_walk client_walk, server_walk;
    std::map<uint64_t, pending_request> pending;
    bool client_seen = false;
    uint64_t client_last_id = 0;
    std::unordered_map<uint64_t, std::string> session_users;
    std::unordered_map<uint32_t, std::string> trees;
    std::vector<std::unique_ptr<open_file>> files;  // at most smb_max_open_files, oldest first
    // The file ids the last CREATE responses gave, for the requests
    // compounded after them.
    std::map<uint64_t, smb2_file_id> created;
    // Within the client's chain being read: what a related request refers to.
    bool chain_has_file = false, chain_has_create = false;
    smb2_file_id chain_file;
    uint64_t chain_create_id = 0;
    unsigned next_index[2] = {1, 1};  // per direction: written (client), read (server)
    unsigned messages_since_check = 0;

    void drop(smb_carving &side, smb_drop why) { side.drops[size_t(why)]++; }
    bool advance_client();
    void take_request(const message_at &m);
    void take_response(const message_at &m);
    void remember_pending(uint64_t id, const pending_request &request);
    open_file *find_file(const smb2_file_id &id);
    open_file *file_for(const smb2_file_id &id, smb_carving &side);
    void carve_data(open_file &file, bool written, const smb_stream_bytes &stream, byte_span data,
                    uint64_t file_offset);
    void finish_file(open_file &file);
    // Whether the part may reach end with its holes within both bounds.
    bool room_for_holes(const object_part &part, uint64_t end) const;
    uint64_t hole_bytes_made = 0;  // of the objects finished so far
    void finish_part(open_file &file, object_part &part, bool written);
    bool resolve_file(const pending_request &request, smb2_file_id *id) const;
    bool stopped();
};

bool connection_carver::stopped() {
    if (++messages_since_check < termination_check_messages) return false;
    messages_since_check = 0;
    if (!termination_requested()) return false;
    result.client.interrupted = result.server.interrupted = true;
    return true;
}

void connection_carver::remember_pending(uint64_t id, const pending_request &request) {
    if (pending.size() >= smb_max_pending_requests && !pending.count(id)) {
        pending.erase(pending.begin());
        drop(result.client, smb_drop::pending_table_full);
    }
    pending[id] = request;
}

open_file *connection_carver::find_file(const smb2_file_id &id) {
    for (std::unique_ptr<open_file> &file : files)
        if (file->id == id) return file.get();
    return nullptr;
}

// The file of id, made when none is open under it yet (its CREATE lost, or
// its response not read yet); the oldest is finished when the table is
// full.
open_file *connection_carver::file_for(const smb2_file_id &id, smb_carving &side) {
    if (open_file *found = find_file(id)) return found;
    if (files.size() >= smb_max_open_files) {
        drop(side, smb_drop::open_file_table_full);
        files.front()->read.record.finished_early = files.front()->write.record.finished_early = true;
        finish_file(*files.front());
        files.erase(files.begin());
    }
    files.emplace_back(new open_file);
    files.back()->id = id;
    return files.back().get();
}

bool connection_carver::resolve_file(const pending_request &request, smb2_file_id *id) const {
    if (!request.file_from_create) {
        *id = request.file;
        return true;
    }
    auto made = created.find(request.create_message_id);
    if (made == created.end()) return false;
    *id = made->second;
    return true;
}

// The captured pieces of data (offsets in stream) go to the file's object
// at file_offset on; the pieces in holes or past the stream's end stay
// holes of the object, and its coverage says so.
void connection_carver::carve_data(open_file &file, bool written, const smb_stream_bytes &stream, byte_span data,
                                   uint64_t file_offset) {
    if (!(written ? input.carve_client : input.carve_server)) return;
    smb_carving &side = written ? result.client : result.server;
    object_part &part = written ? file.write : file.read;
    part.record.requests++;
    if (data.len == 0) return;
    if (file_offset + data.len < file_offset || !room_for_holes(part, file_offset + data.len)) {
        drop(side, smb_drop::offset_leap);
        return;
    }
    if (!part.started) {
        part.started = true;
        part.record.index = next_index[written ? 0 : 1]++;
        part.record.written = written;
        std::string name = stream.name_base + "-SMB-" + std::to_string(part.record.index);
        part.file.reset(new object_file(ring, name));
        if (input.identify_types) part.file->identify_type();
        if (!part.file->open()) part.failed = true;
    }
    if (part.failed) {
        drop(side, smb_drop::write_failed);
        return;
    }
    uint64_t at = data.offset;
    const uint64_t end = std::min<uint64_t>(data.end(), stream.bytes.len);
    auto hole = std::lower_bound(stream.holes.begin(), stream.holes.end(), at,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    while (at < end) {
        uint64_t piece_end = end;
        if (hole != stream.holes.end() && hole->offset <= at) {
            at = std::min(hole->end(), end);
            ++hole;
            continue;
        }
        if (hole != stream.holes.end() && hole->offset < piece_end) piece_end = hole->offset;
        const uint64_t in_file = file_offset + (at - data.offset);
        if (!part.file->write_at(in_file, stream.bytes.data + at, size_t(piece_end - at))) {
            part.failed = true;
            drop(side, smb_drop::write_failed);
            return;
        }
        part.coverage.add(in_file, in_file + (piece_end - at));
        part.record.bytes_captured += piece_end - at;
        at = piece_end;
    }
    part.data_end = std::max(part.data_end, file_offset + data.len);
}

bool connection_carver::room_for_holes(const object_part &part, uint64_t end) const {
    if (end <= part.data_end) return true;
    const uint64_t holes = end - std::min(end, part.record.bytes_captured);
    return holes <= smb_max_offset_leap_bytes && hole_bytes_made + holes <= smb_max_connection_hole_bytes;
}

void connection_carver::finish_part(open_file &file, object_part &part, bool written) {
    if (!part.started) return;
    smb_file_record &record = part.record;
    record.path = file.path;
    record.tree = file.tree;
    record.user = file.user;
    // A written file's size at its CREATE is the one before the writes.
    record.size_known = written ? file.size_from_close : file.size_known;
    record.size = file.size;
    object_entry entry;
    uint64_t end = std::max(part.data_end, record.size_known ? file.size : 0);
    part.coverage.note_stream_end(end);
    if (part.file && part.file->is_open()) {
        // A declared size far past the data is said (by the coverage), not
        // made a sparse file.
        uint64_t size = part.data_end;
        if (room_for_holes(part, end)) size = end;
        part.file->extend_to(size);
        hole_bytes_made += size - std::min(size, part.record.bytes_captured);
        entry = part.file->finish(0);
    } else if (part.file) {
        entry = part.file->refusal();
    }
    if (!file.path.empty()) {
        std::string path = file.path;
        size_t slash = path.find_last_of("\\/");
        entry.served_name = safe_file_name(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    record.object = carved_object(written ? "smb-write" : "smb-read", entry);
    record.object.coverage = part.coverage.facts();
    (written ? result.client : result.server).files.push_back(record);
    part.started = false;
}

void connection_carver::finish_file(open_file &file) {
    finish_part(file, file.write, true);
    finish_part(file, file.read, false);
}

void connection_carver::take_request(const message_at &m) {
    const smb2_header &h = m.header;
    if (m.first_in_chain) chain_has_file = chain_has_create = false;
    const bool related = (h.flags & smb2_flag_related) && !m.first_in_chain;
    pending_request request;
    request.command = h.command;
    request.session_id = h.session_id;
    request.tree_id = h.tree_id;
    // A related request's file is the one its chain worked on before it.
    auto related_file = [&](const smb2_file_id &named) {
        request.file = named;
        if (!related || !named.is_related_marker()) return;
        if (chain_has_file) request.file = chain_file;
        else if (chain_has_create) {
            request.file_from_create = true;
            request.create_message_id = chain_create_id;
        }
    };
    switch (smb2_command(h.command)) {
    case smb2_command::session_setup: {
        std::string user = session_setup_user(m.message);
        if (!user.empty() && (session_users.size() < smb_max_sessions || session_users.count(h.session_id)))
            session_users[h.session_id] = user;
        if (!user.empty() && result.client.user.empty()) result.client.user = result.server.user = user;
        return;
    }
    case smb2_command::tree_connect: {
        smb2_tree_connect_request tree;
        if (read_tree_connect_request(m.message, &tree) != smb2_body_outcome::ok) break;
        request.name = tree.path;
        remember_pending(h.message_id, request);
        return;
    }
    case smb2_command::create: {
        smb2_create_request create;
        if (read_create_request(m.message, &create) != smb2_body_outcome::ok) break;
        request.name = create.name;
        chain_has_create = true;
        chain_has_file = false;
        chain_create_id = h.message_id;
        remember_pending(h.message_id, request);
        return;
    }
    case smb2_command::read: {
        smb2_read_request read;
        if (read_read_request(m.message, &read) != smb2_body_outcome::ok) break;
        related_file(read.file);
        request.offset = read.offset;
        request.length = read.length;
        remember_pending(h.message_id, request);
        return;
    }
    case smb2_command::write: {
        smb2_write_request write;
        if (read_write_request(m.message, m.declared_bytes, &write) != smb2_body_outcome::ok) break;
        related_file(write.file);
        byte_span data{m.stream_offset + write.data.offset, write.data.len};
        if (request.file_from_create && m.source != &input.client) {
            drop(result.client, smb_drop::unknown_file);  // its bytes would not outlive the message
        } else if (request.file_from_create) {
            request.offset = write.offset;
            request.write_data = data;
            request.has_write_data = true;
        } else {
            open_file *file = file_for(request.file, result.client);
            carve_data(*file, true, *m.source, data, write.offset);
            chain_has_file = true;
            chain_file = request.file;
        }
        remember_pending(h.message_id, request);
        return;
    }
    case smb2_command::close: {
        smb2_close_request close;
        if (read_close_request(m.message, &close) != smb2_body_outcome::ok) break;
        related_file(close.file);
        remember_pending(h.message_id, request);
        return;
    }
    default:
        return;
    }
    drop(result.client, smb_drop::bad_body);
}

void connection_carver::take_response(const message_at &m) {
    const smb2_header &h = m.header;
    if (smb2_command(h.command) == smb2_command::negotiate) {
        uint16_t dialect = negotiated_dialect(m.message);
        if (dialect) result.client.dialect = result.server.dialect = dialect;
        return;
    }
    if (h.status == smb_status_pending && (h.flags & smb2_flag_async)) return;  // the final response follows
    auto found = pending.find(h.message_id);
    if (found == pending.end() || found->second.command != h.command) {
        const smb2_command c = smb2_command(h.command);
        if (c == smb2_command::read || c == smb2_command::create || c == smb2_command::close ||
            c == smb2_command::tree_connect)
            drop(result.server, smb_drop::response_without_request);
        return;
    }
    const pending_request request = found->second;
    pending.erase(found);
    const bool success = h.status == smb_status_success || h.status == smb_status_buffer_overflow;
    smb2_file_id id;
    switch (smb2_command(h.command)) {
    case smb2_command::tree_connect:
        if (success && (trees.size() < smb_max_trees || trees.count(h.tree_id))) trees[h.tree_id] = request.name;
        return;
    case smb2_command::create: {
        smb2_create_response create;
        if (!success) return;
        if (read_create_response(m.message, &create) != smb2_body_outcome::ok) break;
        if (created.size() >= 16) created.erase(created.begin());
        created[h.message_id] = create.file;
        open_file *file = file_for(create.file, result.server);
        file->path = request.name;
        auto tree = trees.find(request.tree_id);
        if (tree != trees.end()) file->tree = tree->second;
        auto user = session_users.find(request.session_id);
        if (user != session_users.end()) file->user = user->second;
        file->size_known = true;
        file->size = create.end_of_file;
        return;
    }
    case smb2_command::read: {
        smb2_read_response read;
        if (!success) return;
        if (read_read_response(m.message, m.declared_bytes, &read) != smb2_body_outcome::ok) break;
        if (!resolve_file(request, &id)) {
            drop(result.server, smb_drop::unknown_file);
            return;
        }
        byte_span data{m.stream_offset + read.data.offset, read.data.len};
        carve_data(*file_for(id, result.server), false, *m.source, data, request.offset);
        return;
    }
    case smb2_command::write:
        if (request.has_write_data && resolve_file(request, &id))
            carve_data(*file_for(id, result.client), true, input.client, request.write_data, request.offset);
        return;
    case smb2_command::close: {
        smb2_close_response close;
        if (!success || !resolve_file(request, &id)) return;
        open_file *file = find_file(id);
        if (!file) return;
        if (read_close_response(m.message, &close) == smb2_body_outcome::ok && close.has_attributes) {
            file->size_known = file->size_from_close = true;
            file->size = close.end_of_file;
        }
        file->read.record.closed = file->write.record.closed = true;
        finish_file(*file);
        files.erase(std::find_if(files.begin(), files.end(),
                                 [file](const std::unique_ptr<open_file> &f) { return f.get() == file; }));
        return;
    }
    default:
        return;
    }
    drop(result.server, smb_drop::bad_body);
}

// One message of the client's; false at its end.
bool connection_carver::advance_client() {
    message_at m;
    while (client_walk.next(&m)) {
        if (m.header.response()) continue;
        client_seen = true;
        client_last_id = std::max(client_last_id, m.header.message_id);
        take_request(m);
        return true;
    }
    return false;
}

// The server's messages drive the walk: before a response, the client's
// are read up to its request (its message id), so a response always finds
// what its request asked, without the client's side read ahead whole.
smb_connection_carving connection_carver::run() {
    message_at m;
    bool client_left = true;
    while (server_walk.next(&m)) {
        if (stopped()) break;
        if (!m.header.response()) continue;
        while (client_left && (!client_seen || client_last_id <= m.header.message_id) &&
               !pending.count(m.header.message_id))
            client_left = advance_client();
        take_response(m);
    }
    while (!result.client.interrupted && advance_client())
        if (stopped()) break;
    for (std::unique_ptr<open_file> &file : files) finish_file(*file);
    files.clear();
    auto by_index = [](const smb_file_record &a, const smb_file_record &b) { return a.index < b.index; };
    std::sort(result.client.files.begin(), result.client.files.end(), by_index);
    std::sort(result.server.files.begin(), result.server.files.end(), by_index);
    result.client.found = result.server.found = true;
    return result;
}

}  // namespace

const char *smb_drop_name(smb_drop drop) {
    size_t i = size_t(drop);
    return i < smb_drop_count ? drop_names[i] : "";
}

bool may_begin_smb(byte_view start, bool whole) {
    if (!start.has(0, 8)) return !whole;
    smb_session_message session;
    return read_session_message(start, &session) == smb_frame_outcome::ok;
}

smb_connection_carving carve_smb_connection(file_ring &ring, const smb_connection_input &input) {
    connection_carver carver(ring, input);
    return carver.run();
}
