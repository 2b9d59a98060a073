// What the TLS stage leaves for a flow's record: the handshake, what
// became of the direction's decryption, and the files of its plaintext.
#pragma once

#include <string>

#include "output/object_file.h"
#include "tls/tls_connection.h"

struct tls_facts {
    bool seen = false;           // the flow starts as a TLS handshake does
    bool key_log_given = false;  // the run had keys to look in
    tls_handshake_facts handshake;
    tls_direction_facts direction;
    bool has_plaintext = false;  // <flow>-TLS was made: the direction's application data
    object_entry plaintext;
    bool has_early_data = false;  // <flow>-TLS-EARLY: 0-RTT data the server did not (or may not have) processed
    object_entry early_data;
    // The other direction's -TLS file: the requests a response direction
    // is paired with, and the peer's frames for an HTTP/2 connection;
    // empty when there is none. Not reported.
    std::string peer_plaintext;
};
