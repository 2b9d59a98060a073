// The TLS stage's part of the command line.
#pragma once

#include <string>
#include <vector>

struct tls_settings {
    // --tls-keylog, in command-line order: NSS key logs (as SSLKEYLOGFILE
    // writes them), each loaded once before anything is written.
    std::vector<std::string> key_log_files;
};
