// The HTTP stage at a flow's end: -AH splits the flow's first response,
// -AO carves every message, pairing a response direction with the other
// direction's requests. It reads the finished flow's file and returns what
// it made as values for the flow's record.
#pragma once

#include <string>

#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/opposite_flow_files.h"
#include "http/http_objects.h"
#include "http/http_settings.h"

class file_ring;

class http_extraction {
public:
    // Object files open through ring; the other direction of a flow is
    // looked up among the open flows.
    http_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_);

    // Whether the flow's end may read or change what other flows' ends
    // see; false only when its first bytes rule that out.
    bool end_touches_other_flows(const ended_flow &flow) const;
    // The flow's end waits for its writes: its other direction learns now
    // that it ended.
    void end_queued(const ended_flow &flow);
    // The objects of an ended flow whose writes are done. With a sink, each
    // entry goes to it as it is made, and the result keeps no message.
    flow_objects extract(const ended_flow &flow, const http_object_sink *sink = nullptr);
    // At the end of a flow that may carve messages and whose end a writer
    // thread makes: its other direction, and its own file kept for that
    // direction's end, as extract() would take them now. Reading thread.
    paired_end prepare_pairing(const ended_flow &flow);
    // extract() for that end, on the writer thread, once the flow's writes
    // and the pairing's open file are in their files.
    flow_objects extract_paired(const ended_flow &flow, const paired_end &pairing,
                                const http_object_sink *sink = nullptr);
    // The objects of a stream decrypted from a flow (a -TLS file), carved
    // as a flow file is and named from its path, handed to sink as extract()
    // hands them; its responses are paired with the requests in
    // request_path, when that is not empty. lost are the stretches of the
    // plaintext whose records were lost or failed: holes, whatever the file
    // system keeps of them.
    flow_objects extract_decrypted(const std::string &plaintext_path, const std::string &request_path,
                                   const http_object_sink *sink = nullptr, const std::vector<byte_span> &lost = {});
    // Flow files kept for pairing: at most one per open flow.
    size_t ended_flow_files_kept() const { return other_directions.kept(); }

private:
    http_extraction(const http_extraction &) = delete;
    http_extraction &operator=(const http_extraction &) = delete;

    // other: the other direction's file as the flow's end found it, or
    // null to take it when the flow turns out to start as a response.
    void extract_from_file(const ended_flow &flow, flow_objects &objects, const http_object_sink *sink,
                           const std::string *other = nullptr);
    // split: the objects the first response's split wrote, whose body a
    // message's body may repeat.
    http_carving carve(const ended_flow &flow, const mapped_flow &mapped, const carved_message_sink &each,
                       const std::string *other, const std::vector<object_entry> &split);
    http_carving carve_paired(const std::string &path, const mapped_flow &mapped, const std::string &request_path,
                              const carved_message_sink &each, const std::vector<object_entry> &split);
    // A flow has ended: a file that holds requests is kept in mind while
    // the other direction still runs, which will pair its responses with them.
    void note_flow_ended(const ended_flow &flow, bool holds_requests);

    const http_settings &options;
    file_ring &ring;
    // Files of ended flows whose other direction was still open (-AO),
    // kept for that direction's pairing.
    opposite_flow_files other_directions;
};
