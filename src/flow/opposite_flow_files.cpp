#include "flow/opposite_flow_files.h"

#include "flow/tcpdemux.h"

flow_addr reversed(const flow_addr &key) { return flow_addr(key.dst, key.src, key.dport, key.sport, key.family); }

std::string opposite_flow_files::take(const flow_addr &key) {
    flow_addr other = reversed(key);
    auto kept_file = files.find(other);
    if (kept_file != files.end()) {
        std::string path = kept_file->second;
        files.erase(kept_file);
        return path;
    }
    return demux.written_file_of(other);
}

void opposite_flow_files::ended(const flow_addr &key, const std::string &path, bool keep) {
    flow_addr other = reversed(key);
    files.erase(other);
    if (keep && demux.has_open_flow(other)) files[key] = path;
}
