// The SMB stage at a flow's end (-AO, -a): a flow that begins as one
// direction of an SMB2/3 connection is read together with its other
// direction, and the files it carried (WRITE data for the client's, READ
// data for the server's) become objects and facts for its record.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "flow/flow_end.h"
#include "flow/opposite_flow_files.h"
#include "http/http_settings.h"
#include "smb/smb_connection.h"

class file_ring;
class mapped_flow;
class output_directory;

class smb_extraction {
public:
    // Object files open through ring; the other direction is looked up
    // among the open flows.
    smb_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_);

    // Whether the flow may be a direction of SMB, so that its end reads the
    // other direction's file; false when its first bytes rule that out.
    bool end_touches_other_flows(const ended_flow &flow) const;
    // What SMB carving made of the ended flow's direction (reading thread).
    smb_carving extract(const ended_flow &flow);
    // For an end made on a writer thread: the other direction as it stands
    // now (reading thread), then the carving there.
    // The other direction's holes known now: those of its open flow.
    paired_end prepare_pairing(const ended_flow &flow, std::vector<byte_span> *other_holes);
    smb_carving extract_paired(const ended_flow &flow, const paired_end &pairing,
                               const std::vector<byte_span> &other_holes);

private:
    smb_extraction(const smb_extraction &) = delete;
    smb_extraction &operator=(const smb_extraction &) = delete;
    smb_carving carve_own(const ended_flow &flow, mapped_flow &own, const std::string &other_path,
                          std::vector<byte_span> other_holes, const paired_end *pairing);
    std::vector<byte_span> open_flow_holes(const flow_addr &key) const;

    const http_settings &options;
    file_ring &ring;
    const open_flows &open;
    opposite_flow_files other_directions;  // ended SMB directions whose other direction still ran
    // The holes of the kept files, by path: a hole smaller than a file
    // system block reads as zeros, and zeros in a READ's offset would put
    // its bytes in the wrong place. Taken by the other direction's end.
    std::mutex kept_holes_lock;
    std::unordered_map<std::string, std::vector<byte_span>> kept_holes;
};

// Removes the objects an earlier run carved from a flow file of this path
// (<flow>-SMB-N), before the flow file is written anew.
void remove_stale_smb_objects(const output_directory &directory, const std::string &flow_path);
