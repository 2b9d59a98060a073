// The TLS stage at a flow's end: reads the flow's file and its other
// direction's, decrypts the flow's direction with the run's key log into
// <flow>-TLS (the flow file stays the ciphertext, as captured), and
// returns the handshake and decryption facts for the flow's record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/opposite_flow_files.h"
#include "tls/tls_facts.h"

class file_ring;
class output_directory;
class tls_key_store;
class tls_rsa_keys;

// What a TLS flow's end takes in reading order, on the reading thread,
// for the decryption that may be made later on a writer thread.
struct tls_end_plan {
    bool starts_as_tls = false;
    // The other direction, read as it stands where the end is made; and
    // this flow's verdict for that direction's end: yes once its file is
    // known to be there to decrypt.
    paired_end peer;
    bool peer_open = false;  // its flow still runs
    size_t keys_known = 0;   // the key log's keys held at the end: only these count
};

class tls_extraction {
public:
    // Files open through ring; the other direction is looked up among
    // the open flows; keys may be null (no key log: facts only). The
    // store is read at each end, so keys added while the capture is read
    // count for the connections that end later.
    // rsa_keys_ (may be null): servers' private keys for TLS 1.2 RSA key
    // exchange, where the key log lacks a connection's master secret.
    tls_extraction(file_ring &ring_, const open_flows &open_, const tls_key_store *keys_,
                   const tls_rsa_keys *rsa_keys_ = nullptr);

    // Whether the flow's end reads another flow's file: a flow that starts
    // as TLS does, or one whose start is unknown.
    bool end_touches_other_flows(const ended_flow &flow) const;
    void end_queued(const ended_flow &flow);
    // Reading thread, in reading order, for an end a writer thread makes:
    // the other direction as it stands, without waiting for any write, and
    // the keys held now; this flow's file is kept for the other direction's
    // end from now on.
    tls_end_plan plan_on_writer(const ended_flow &flow);
    // For an end made here once its writes are done: the other direction
    // with its writes done. tell_end as for a flow whose end was not queued.
    tls_end_plan plan_here(const ended_flow &flow, bool tell_end);
    // The decryption, on whichever thread: it reads the two flow files and
    // writes this flow's -TLS and, when the other direction still runs and
    // this end carves against it, that one's -TLS as it stands so far. The
    // end scheduler orders it behind that direction's writes and before
    // that direction's own end.
    tls_facts extract(const ended_flow &flow, const tls_end_plan &plan);
    // Reading thread, in end order: the run's counts of keyless and
    // wrong-keyed directions.
    void note_end(const tls_facts &facts, const std::string &flow_path, size_t keys_known);
    size_t ended_flow_files_kept() const { return other_directions.kept(); }
    // Whether a client direction, once decrypted, needs its peer's
    // plaintext too, made now from what it holds so far when the peer
    // still runs (a response direction always has its requests'). Unset:
    // never. The stages that read decrypted streams set it.
    std::function<bool(const tls_facts &)> client_needs_peer_plaintext;
    // Flows that ended undecrypted for want of keys which the store holds
    // now: keys a capture carried came after those flows' ends (a Decryption
    // Secrets Block late in a file, or in a later file). Asked at the run's end.
    uint64_t ended_before_their_keys() const;
    // Keyless flows past the bound, not looked at by the count above.
    uint64_t keyless_flows_unchecked() const { return keyless_flows_not_kept; }
    // Directions whose secrets opened none of their records, and the flow
    // files of the first few, for the run's one warning.
    uint64_t wrong_keys_directions() const { return wrong_keys_count; }
    const std::vector<std::string> &wrong_keys_examples() const { return wrong_keys_flows; }

private:
    tls_extraction(const tls_extraction &) = delete;
    tls_extraction &operator=(const tls_extraction &) = delete;

    // own_holes: what the capture is known to have lost of the own file,
    // beside what its file system tells.
    void decrypt_into(tls_facts &facts, const std::string &own_path, const std::string &peer_path,
                      const std::vector<byte_span> &own_holes, const std::vector<byte_span> &peer_holes,
                      size_t keys_known);

    file_ring &ring;
    const tls_key_store *keys;
    const tls_rsa_keys *rsa_keys;
    // Flow files of ended TLS flows whose other direction was still open,
    // so that its end finds this one's bytes; taken when that direction ends.
    opposite_flow_files other_directions;
    // Flows that ended undecrypted for want of keys, by client random and
    // the labels the store held for it then, up to tls_keyless_flows_kept;
    // later ones are only counted.
    struct keyless_flow {
        tls_client_random random;
        uint8_t labels_held;  // a bit per tls_secret_label
    };
    std::vector<keyless_flow> keyless_flows;
    uint64_t keyless_flows_not_kept = 0;
    void note_keyless_flow(const tls_facts &facts, size_t keys_known);
    uint64_t wrong_keys_count = 0;
    std::vector<std::string> wrong_keys_flows;  // the first tls_wrong_keys_flows_named
    void note_wrong_keys(const tls_facts &facts, const std::string &flow_path);
};

// 33 bytes each: 3.3 MB at most for a capture of many TLS flows without keys.
constexpr size_t tls_keyless_flows_kept = 100000;
// Flows named in the warning of wrong keys; the rest are counted.
constexpr size_t tls_wrong_keys_flows_named = 3;

// Removes what an earlier run derived from a flow file of this path
// (-TLS, -TLS-EARLY, and the HTTP objects carved from -TLS are removed by
// the HTTP stage's remover on the -TLS name). Symlinks are removed, never
// followed.
void remove_stale_tls_files(const output_directory &directory, const std::string &flow_path);
// The name of a flow's decrypted stream.
std::string tls_plaintext_name(const std::string &flow_path);
