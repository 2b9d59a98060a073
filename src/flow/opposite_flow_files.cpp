#include "flow/opposite_flow_files.h"

#include "flow/tcpip.h"

// A verdict still unknown here belongs to an end whose job has not run:
// whoever takes the file reads it again once that job is done.
bool opposite_flow_files::take_kept(const flow_addr &other, kept_file *kept) {
    auto kept_file = files.find(other);
    if (kept_file == files.end()) return false;
    *kept = std::move(kept_file->second);
    files.erase(kept_file);
    return !kept->serves || kept->serves->load() != end_verdict::no;
}

std::string opposite_flow_files::take(const flow_addr &key, bool *still_open) {
    flow_addr other = reversed(key);
    kept_file kept;
    if (still_open) *still_open = false;
    if (take_kept(other, &kept)) return kept.path;
    std::string path = open.written_file_of(other);
    if (still_open) *still_open = !path.empty();
    return path;
}

opposite_file opposite_flow_files::take_as_it_stands(const flow_addr &key) {
    flow_addr other = reversed(key);
    opposite_file found;
    kept_file kept;
    if (take_kept(other, &kept)) {
        found.path = kept.path;
        found.serves = kept.serves;
        return found;
    }
    const flow_output *open_output = open.open_output(other);
    if (!open_output) return found;
    found.path = open_output->flow_pathname;
    found.open = &open_output->file;
    return found;
}

paired_end opposite_flow_files::end_as_it_stands(const ended_flow &flow) {
    paired_end pairing;
    pairing.other = take_as_it_stands(flow.facts);
    pairing.own = std::make_shared<std::atomic<end_verdict>>(end_verdict::unknown);
    if (flow.output.file.requested) keep_after_end(flow.facts, flow.output.flow_pathname, true, pairing.own);
    return pairing;
}

// An ended direction that does not serve leaves none here, where take()
// would look for a later flow on its key: a new connection on those ports
// is never the one this flow answered.
std::string opposite_file::usable() const {
    if (open && !open->created) return std::string();
    if (serves && serves->load() != end_verdict::yes) return std::string();
    return path;
}

void opposite_flow_files::keep_after_end(const flow_addr &key, const std::string &path, bool keep,
                                         const shared_verdict &verdict) {
    flow_addr other = reversed(key);
    files.erase(other);
    if (keep && open.has_open_flow(other)) files[key] = kept_file{path, verdict};
}
