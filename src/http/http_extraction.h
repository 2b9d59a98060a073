// The HTTP stage at a flow's end: -AH splits the flow's first response,
// -AO carves every message, pairing a response direction with the other
// direction's requests. It reads the finished flow's file and returns what
// it made as values for the flow's record.
#pragma once

#include <string>
#include <unordered_map>

#include "flow/flow.h"
#include "flow/flow_end.h"
#include "http/http_objects.h"
#include "http/http_settings.h"

class file_ring;
class tcpdemux;

class http_extraction {
public:
    // Object files open through ring; the other direction of a flow is
    // looked up among demux's open flows.
    http_extraction(const http_settings &options_, file_ring &ring_, tcpdemux &demux_);

    // Whether the flow's end may read or change what other flows' ends
    // see; false only when its first bytes rule that out.
    bool end_touches_other_flows(const ended_flow &flow) const;
    // The flow's end waits for its writes: its other direction learns now
    // that it ended.
    void end_queued(const ended_flow &flow);
    // The objects of an ended flow whose writes are done.
    flow_objects extract(const ended_flow &flow);
    // The objects of a stream decrypted from a flow (a -TLS file), carved
    // as a flow file is and named from its path; its responses are paired
    // with the requests in request_path, when that is not empty.
    flow_objects extract_decrypted(const std::string &plaintext_path, const std::string &request_path);
    // Flow files kept for pairing: at most one per open flow.
    size_t ended_flow_files_kept() const { return ended_flow_files.size(); }

private:
    http_extraction(const http_extraction &) = delete;
    http_extraction &operator=(const http_extraction &) = delete;

    void extract_from_file(const ended_flow &flow, flow_objects &objects);
    http_carving carve(const ended_flow &flow, const mapped_flow &mapped);
    // The flow file of the connection's other direction (key reversed),
    // its writes finished; empty when there is none.
    std::string opposite_flow_file(const flow_addr &key);
    // A flow has ended: a file that holds requests is kept in mind while
    // the other direction still runs, which will pair its responses with them.
    void note_flow_ended(const ended_flow &flow, bool holds_requests);

    const http_settings &options;
    file_ring &ring;
    tcpdemux &demux;
    // Flow files of ended flows whose other direction was still open (-AO),
    // by key; taken out when that direction ends.
    std::unordered_map<flow_addr, std::string, flow_addr_hash, flow_addr_key_eq> ended_flow_files;
};
