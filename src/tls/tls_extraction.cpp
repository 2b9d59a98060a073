#include "tls/tls_extraction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "flow/tcpip.h"
#include "output/file_ring.h"
#include "tls/tls_key_log.h"
#include "tls/tls_rsa_key_exchange.h"

namespace {

// A hole in the plaintext covers at least one whole block of the file
// system, so that SEEK_HOLE shows it to the carvers as it shows a flow
// file's holes, and ends at a block boundary.
const uint64_t plaintext_hole_block_bytes = 4096;

// Writes a decrypted stream into its object file, made at the first
// decrypted byte: a direction that yields nothing, or only holes (no record
// opened), leaves no file. Holes before that byte are made with it.
class object_sink : public plaintext_sink {
public:
    object_sink(file_ring &ring, const std::string &name_) : file(ring, name_), name(name_) {}
    bool write(byte_view bytes) override {
        if (bytes.len == 0) return true;
        if (!ready()) return false;
        if (holes_ahead_bytes > 0 && !file.skip(holes_ahead_bytes)) return false;
        holes_ahead_bytes = 0;
        return file.write(bytes.data, bytes.len);
    }
    uint64_t skip(uint64_t at_least) override {
        if (!tried) {
            const uint64_t hole = hole_bytes(holes_ahead_bytes, at_least);
            holes_ahead_bytes += hole;
            return hole;
        }
        if (!file.is_open()) return 0;
        const uint64_t hole = hole_bytes(file.written(), at_least);
        return file.skip(hole) ? hole : 0;
    }
    bool made() const { return tried; }
    object_entry finish() {
        if (file.is_open()) return file.finish(0);
        object_entry entry = file.refusal();
        entry.name = name;
        return entry;
    }

private:
    // The bytes of a hole of at least at_least from `at` on.
    static uint64_t hole_bytes(uint64_t at, uint64_t at_least) {
        uint64_t end =
            (at + at_least + plaintext_hole_block_bytes - 1) / plaintext_hole_block_bytes * plaintext_hole_block_bytes;
        const uint64_t first_whole_block =
            (at + plaintext_hole_block_bytes - 1) / plaintext_hole_block_bytes * plaintext_hole_block_bytes;
        if (end < first_whole_block + plaintext_hole_block_bytes) end = first_whole_block + plaintext_hole_block_bytes;
        return end - at;
    }
    bool ready() {
        if (!tried) {
            tried = true;
            file.open();
        }
        return file.is_open();
    }
    object_file file;
    std::string name;
    bool tried = false;
    uint64_t holes_ahead_bytes = 0;  // holes before the first decrypted byte, made with it
};

// A flow file mapped for reading, or nothing when it is empty or gone.
tls_stream stream_of(const mapped_flow &mapped) {
    tls_stream stream;
    stream.bytes = mapped.bytes;
    stream.holes = &mapped.holes;
    return stream;
}

}  // namespace

std::string tls_plaintext_name(const std::string &flow_path) { return flow_path + "-TLS"; }

void remove_stale_tls_files(const output_directory &directory, const std::string &flow_path) {
    directory.remove_entry(tls_plaintext_name(flow_path));
    directory.remove_entry(flow_path + "-TLS-EARLY");
}

tls_extraction::tls_extraction(file_ring &ring_, const open_flows &open_, const tls_key_store *keys_,
                               const tls_rsa_keys *rsa_keys_)
    : ring(ring_), keys(keys_), rsa_keys(rsa_keys_), other_directions(open_) {}

bool tls_extraction::end_touches_other_flows(const ended_flow &flow) const {
    const flow_output &o = flow.output;
    if (o.head_image_lost) return true;
    if (!o.head_image || o.file_extent == 0) return false;
    const size_t known = size_t(std::min<uint64_t>(o.file_extent, flow_output::head_image_bytes));
    return starts_like_tls(byte_view{o.head_image.get(), known});
}

void tls_extraction::end_queued(const ended_flow &flow) {
    if (flow.output.file.requested) other_directions.ended(flow.facts, flow.output.flow_pathname, true);
}

void tls_extraction::decrypt_into(tls_facts &facts, const std::string &own_path, const std::string &peer_path,
                                  const std::vector<byte_span> &own_holes, const std::vector<byte_span> &peer_holes,
                                  size_t keys_known) {
    mapped_flow own, peer;
    if (own.map(ring, own_path)) own.note_holes(own_holes);
    if (!peer_path.empty() && peer.map(ring, peer_path)) peer.note_holes(peer_holes);
    object_sink plaintext(ring, tls_plaintext_name(own_path));
    object_sink early(ring, own_path + "-TLS-EARLY");
    // Looked at now: keys embedded in the capture may have come since the start.
    const tls_key_store *usable = keys && keys_known > 0 ? keys : nullptr;
    tls_connection_facts found = decrypt_tls_direction(stream_of(own), stream_of(peer), usable, &plaintext, &early,
                                                       rsa_keys && !rsa_keys->empty() ? rsa_keys : nullptr, keys_known);
    facts.handshake = found.handshake;
    facts.direction = found.direction;
    facts.has_plaintext = plaintext.made();
    if (facts.has_plaintext) facts.plaintext = plaintext.finish();
    facts.has_early_data = early.made();
    if (facts.has_early_data) facts.early_data = early.finish();
}

tls_end_plan tls_extraction::plan_on_writer(const ended_flow &flow) {
    tls_end_plan plan;
    plan.keys_known = keys ? keys->size() : 0;
    if (!end_touches_other_flows(flow)) return plan;
    plan.starts_as_tls = true;
    // The end is made behind this flow's writes and, while the other
    // direction runs, on its writer behind the writes queued so far: what
    // either file holds, and whether it was made, is known only there.
    plan.peer = other_directions.end_as_it_stands(flow);
    plan.peer_open = plan.peer.other.open != nullptr;
    return plan;
}

tls_end_plan tls_extraction::plan_here(const ended_flow &flow, bool tell_end) {
    tls_end_plan plan;
    plan.keys_known = keys ? keys->size() : 0;
    if (!flow.output.file.created || !end_touches_other_flows(flow)) return plan;
    plan.starts_as_tls = true;
    plan.peer.other.path = other_directions.take(flow.facts, &plan.peer_open);
    if (tell_end) other_directions.ended(flow.facts, flow.output.flow_pathname, true);
    return plan;
}

tls_facts tls_extraction::extract(const ended_flow &flow, const tls_end_plan &plan) {
    tls_facts facts;
    if (!plan.starts_as_tls) return facts;
    const bool decrypts = flow.output.file.created;
    if (plan.peer.own) plan.peer.own->store(decrypts ? end_verdict::yes : end_verdict::no);
    if (!decrypts) return facts;
    const std::string peer_path = plan.peer.other.usable();
    const std::vector<byte_span> lost = flow.output.coverage.holes_below(flow.output.file_extent);
    decrypt_into(facts, flow.output.flow_pathname, peer_path, lost, {}, plan.keys_known);
    facts.seen = facts.handshake.client_hello_seen || facts.handshake.server_hello_seen;
    // The server's RSA keys are keys to look in as a key log is.
    facts.key_log_given = (keys && plan.keys_known > 0) || (rsa_keys && !rsa_keys->empty());
    if (peer_path.empty()) return facts;
    if (facts.direction.from_client && !(client_needs_peer_plaintext && client_needs_peer_plaintext(facts)))
        return facts;
    // A response direction is carved against its requests, and either
    // side of an HTTP/2 connection reads its peer's frames: the other
    // direction's plaintext, made now from what it holds so far when it
    // still runs (its own end makes it again, whole).
    if (plan.peer_open) {
        tls_facts peer;
        decrypt_into(peer, peer_path, flow.output.flow_pathname, {}, lost, plan.keys_known);
    }
    struct stat status;
    const std::string peer_plaintext = tls_plaintext_name(peer_path);
    if (ring.directory.status(peer_plaintext, &status) == 0) facts.peer_plaintext = peer_plaintext;
    return facts;
}

void tls_extraction::note_end(const tls_facts &facts, const std::string &flow_path, size_t keys_known) {
    note_keyless_flow(facts, keys_known);
    note_wrong_keys(facts, flow_path);
}

namespace {

// The labels the store holds for a client random, a bit each.
uint8_t labels_held(const tls_key_store &keys, const tls_client_random &random, size_t keys_known = SIZE_MAX) {
    uint8_t held = 0;
    for (tls_secret_label label : tls_secret_labels)
        if (keys.find_among_first(label, random, keys_known)) held |= uint8_t(1u << unsigned(label));
    return held;
}

}  // namespace

void tls_extraction::note_keyless_flow(const tls_facts &facts, size_t keys_known) {
    const tls_undecrypted why = facts.direction.not_decrypted;
    if (!keys || !facts.handshake.client_hello_seen) return;
    if (why != tls_undecrypted::keys_missing && why != tls_undecrypted::no_key_log) return;
    if (keyless_flows.size() < tls_keyless_flows_kept)
        keyless_flows.push_back(
            {facts.handshake.client_random, labels_held(*keys, facts.handshake.client_random, keys_known)});
    else keyless_flows_not_kept++;
}

void tls_extraction::note_wrong_keys(const tls_facts &facts, const std::string &flow_path) {
    if (facts.direction.not_decrypted != tls_undecrypted::keys_wrong) return;
    wrong_keys_count++;
    if (wrong_keys_flows.size() < tls_wrong_keys_flows_named) wrong_keys_flows.push_back(flow_path);
}

// Keys of a label the store lacked at the flow's end: they came later.
uint64_t tls_extraction::ended_before_their_keys() const {
    if (!keys || keys->size() == 0) return 0;
    uint64_t late = 0;
    for (const keyless_flow &flow : keyless_flows)
        if (labels_held(*keys, flow.random) & ~flow.labels_held) late++;
    return late;
}
