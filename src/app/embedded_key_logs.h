// The keys a capture carries, into the run's TLS key store: the input stage
// hands over each pcapng Decryption Secrets Block as its bytes pass, on the
// reading thread, before the frames after it are read, so the flows whose
// ends need those keys find them in the store. The input stage knows
// nothing of TLS; this is where the two meet.
#pragma once

#include <cstdint>
#include <string>

#include "input/embedded_secrets_listener.h"

class tls_key_store;

class embedded_key_logs : public embedded_secrets_listener {
public:
    explicit embedded_key_logs(tls_key_store &store_) : store(store_) {}

    // TLS key log text joins the store, with a key-log file's warnings and
    // summary; secrets of other kinds are named and left.
    void secrets_found(uint32_t secrets_type, byte_view data, const std::string &source) override;

    uint64_t blocks_used() const { return used; }        // TLS key log blocks added to the store
    uint64_t blocks_ignored() const { return ignored; }  // blocks of other secrets types

private:
    tls_key_store &store;
    uint64_t used = 0;
    uint64_t ignored = 0;
};
