// The other direction of a connection, for the stages whose end reads it
// (HTTP pairing, HTTP/2): a file kept from its ended flow while this one
// still ran, or the open flow's file as far as it is written.
#pragma once

#include <string>
#include <unordered_map>

#include "flow/flow.h"

class tcpdemux;

// The key of the connection's other direction.
flow_addr reversed(const flow_addr &key);

class opposite_flow_files {
public:
    explicit opposite_flow_files(tcpdemux &demux_) : demux(demux_) {}

    // The flow file of key's other direction, its writes done; empty when
    // there is none. A file kept from an ended flow comes first (and is
    // given up): a flow now open on that key may be a later connection.
    std::string take(const flow_addr &key);
    // The flow of key has ended: whatever was kept of its other direction
    // is no longer needed, and its own file is kept, when keep says so,
    // while that direction still runs. So at most one file per open flow.
    void ended(const flow_addr &key, const std::string &path, bool keep);
    size_t kept() const { return files.size(); }

private:
    opposite_flow_files(const opposite_flow_files &) = delete;
    opposite_flow_files &operator=(const opposite_flow_files &) = delete;

    tcpdemux &demux;
    std::unordered_map<flow_addr, std::string, flow_addr_hash, flow_addr_key_eq> files;  // by key
};
