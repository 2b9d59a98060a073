// FTP at a flow's end. A data connection's end only keeps what its file
// is (ftp_data_flows); the end of a control connection's last direction
// reads the dialogue of both and carves every transfer it announced from
// the data connections kept. The control connection outlives its data
// connections, and only its end knows all a transfer's facts: the
// command, the announced size, the final reply.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "flow/flow_end.h"
#include "flow/open_flows.h"
#include "ftp/ftp_transfers.h"

class file_ring;

class ftp_extraction {
public:
    ftp_extraction(const ftp_settings &settings_, file_ring &ring_, const open_flows &open_);

    ftp_settings settings;

    // A control connection's end reads the data connections' files.
    bool end_touches_other_flows(const ended_flow &flow) const { return is_ftp_control(flow.facts); }
    // On the reading thread, in reading order, once per flow: a flow that
    // is no control connection is kept as a possible data connection.
    void note_end(const ended_flow &flow);
    // On the reading thread. The session when flow is the last direction of
    // a control connection to end; found is false otherwise.
    ftp_session extract(const ended_flow &flow);
    size_t data_flows_kept() const { return data_flows.size(); }

private:
    ftp_extraction(const ftp_extraction &) = delete;
    ftp_extraction &operator=(const ftp_extraction &) = delete;

    file_ring &ring;
    const open_flows &open;
    ftp_data_flows data_flows;
    // A control direction that ended while its other one still ran: at
    // most one per open flow.
    struct ended_half {
        std::string path;
        std::vector<byte_span> holes;
        capture_time start;
    };
    std::unordered_map<flow_addr, ended_half, flow_addr_hash, flow_addr_key_eq> halves;
};
