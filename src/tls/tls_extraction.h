// The TLS stage at a flow's end: reads the flow's file and its other
// direction's, decrypts the flow's direction with the run's key log into
// <flow>-TLS (the flow file stays the ciphertext, as captured), and
// returns the handshake and decryption facts for the flow's record.
#pragma once

#include <string>
#include <unordered_map>

#include "flow/flow.h"
#include "flow/flow_end.h"
#include "tls/tls_facts.h"

class file_ring;
class tcpdemux;
class tls_key_store;

class tls_extraction {
public:
    // Files open through ring; the other direction is looked up among
    // demux's open flows; keys may be null (no key log: facts only). The
    // store is read at each end, so keys added while the capture is read
    // count for the connections that end later.
    tls_extraction(file_ring &ring_, tcpdemux &demux_, const tls_key_store *keys_);

    // Whether the flow's end reads another flow's file: a flow that starts
    // as TLS does, or one whose start is unknown.
    bool end_touches_other_flows(const ended_flow &flow) const;
    void end_queued(const ended_flow &flow);
    tls_facts extract(const ended_flow &flow);
    size_t ended_flow_files_kept() const { return ended_flow_files.size(); }

private:
    tls_extraction(const tls_extraction &) = delete;
    tls_extraction &operator=(const tls_extraction &) = delete;

    std::string opposite_flow_file(const flow_addr &key, bool *still_open);
    void note_flow_ended(const ended_flow &flow);
    void decrypt_into(tls_facts &facts, const std::string &own_path, const std::string &peer_path);

    file_ring &ring;
    tcpdemux &demux;
    const tls_key_store *keys;
    // Flow files of ended TLS flows whose other direction was still open,
    // by key; taken out when that direction ends.
    std::unordered_map<flow_addr, std::string, flow_addr_hash, flow_addr_key_eq> ended_flow_files;
};

// Removes what an earlier run derived from a flow file of this path
// (-TLS, -TLS-EARLY, and the HTTP objects carved from -TLS are removed by
// the HTTP stage's remover on the -TLS name). Symlinks are removed, never
// followed.
void remove_stale_tls_files(const std::string &flow_path);
// The name of a flow's decrypted stream.
std::string tls_plaintext_name(const std::string &flow_path);
