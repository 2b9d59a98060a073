// FTP transfers carved as objects: the data connections that ended are
// kept (a bounded number of them) until their control connection ends,
// which pairs each transfer its dialogue announced with one of them, by the
// announced address and port, and in order of time where a port is used
// again; each transfer's bytes become an object named as on the server.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/byte_span.h"
#include "base/capture_time.h"
#include "flow/flow.h"
#include "flow/flow_end.h"
#include "ftp/ftp_control.h"
#include "http/http_objects.h"

class file_ring;
class output_directory;

struct ftp_settings {
    bool carve = false;             // -AO, -a
    bool identify_objects = false;  // --identify
    bool keep_password = false;     // --credentials: the password in the records
};

// Why a transfer's object is not the whole transfer, as the records name
// it (ftp_damage_name); none for a whole one.
enum class ftp_damage : uint8_t {
    none,
    no_data_connection,  // no ended connection on the announced address was kept
    gap,                 // the data connection's file has holes: the capture lost bytes
    short_of_size,       // fewer bytes than the 150 or 213 reply announced
    over_size,           // more bytes than announced
    failed,              // the final reply was an error (426 aborted, 451, 552 ...)
    unfinished,          // the control connection ended before the final reply
    not_written,         // the object file could not be written whole
};
const char *ftp_damage_name(ftp_damage damage);

// An ended connection that may be a transfer's, as its end left it.
struct kept_data_flow {
    flow_addr key;
    uint64_t id = 0;  // the flow's serial number in the run
    capture_time start;
    std::string path;  // its file; empty when it has none
    uint64_t size = 0;
    std::vector<byte_span> holes;  // the stretches the capture never supplied
    bool taken = false;
};

// The ended flows kept for the control connections still running, at most
// max_kept_data_flows; the oldest go first.
class ftp_data_flows {
public:
    static constexpr size_t max_kept_data_flows = 65536;

    // Keeps flow unless it is a control connection's or kept already.
    void keep(const ended_flow &flow);
    // The earliest flow not yet taken that started at or after since and
    // has (address, port) as its sender's end (sender) or its receiver's,
    // and peer at its other end.
    kept_data_flow *find(const ipaddr &address, uint16_t port, bool sender, const ipaddr &peer,
                         const capture_time &since);
    // Flows given up untaken for want of room, since the run began.
    uint64_t forgotten() const { return forgotten_count; }
    size_t size() const { return flows.size(); }

private:
    std::deque<kept_data_flow> flows;  // in end order
    uint64_t first_index = 0;          // the index of flows.front()
    std::unordered_multimap<uint16_t, uint64_t> by_port;  // either end's port -> index
    std::unordered_set<uint64_t> ids;  // of the flows kept: an end told twice is kept once
    uint64_t forgotten_count = 0;
    void forget_oldest();
};

// One transfer and what became of it.
struct ftp_transfer_record {
    unsigned index = 0;  // from 1, in the session's order
    ftp_transfer_plan plan;
    std::string data_flow;  // the data connection's file, as the record names files; empty when none
    uint64_t data_bytes = 0;
    uint64_t hole_bytes = 0;
    uint64_t converted_bytes = 0;  // TYPE A: the bytes with CR LF made LF
    ftp_damage damage = ftp_damage::none;
    std::vector<carved_object> objects;  // "data": the bytes as sent; "converted" for TYPE A
};

// A control connection's session, for the record of its end.
struct ftp_session {
    bool found = false;  // the flow is a control connection whose dialogue was read
    std::string user;
    bool password_sent = false;
    std::string password;  // only with --credentials
    uint64_t commands = 0;
    std::vector<ftp_transfer_record> transfers;
    uint64_t transfers_not_kept = 0;
    uint64_t lines_dropped = 0;
    bool gap = false;                   // the control connection has holes: the walk ended at the first
    uint64_t data_flows_forgotten = 0;  // kept data connections given up for room, when one was not found
};

// The two directions of a control connection.
struct ftp_control_files {
    std::string client_path, server_path;
    std::vector<byte_span> client_holes, server_holes;
    flow_addr client_key;  // client -> server
    capture_time start;    // the earlier direction's start
};

// Reads the dialogue and carves each transfer from its data connection.
ftp_session carve_ftp_session(file_ring &ring, const ftp_settings &settings, const ftp_control_files &control,
                              ftp_data_flows &data_flows);

// Whether a flow is an FTP control connection's direction (port 21).
bool is_ftp_control(const flow_addr &key);

// Removes the objects an earlier run carved from a data connection's file
// of this path (<flow>-FTP-...), which a new run is about to write anew.
void remove_stale_ftp_objects(const output_directory &directory, const std::string &flow_path);
