// Where keys carried inside a capture go: pcapng Decryption Secrets Blocks
// (as `editcap --inject-secrets tls,KEYS` writes them), which libpcap
// skips, are picked out of the bytes on their way to it and handed here,
// one call per block, in file order.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"

// The secrets types of pcapng's registry that a listener may meet.
constexpr uint32_t secrets_type_tls_key_log = 0x544c534b;        // "TLSK": NSS key log text
constexpr uint32_t secrets_type_wireguard_key_log = 0x57474b4c;  // "WGKL"

class embedded_secrets_listener {
public:
    // One block's secrets: `data` is the block's secrets data alone
    // (for "TLSK" lines of NSS key log text), valid for the call only;
    // `source` names the capture file for messages.
    virtual void secrets_found(uint32_t secrets_type, byte_view data, const std::string &source) = 0;

protected:
    ~embedded_secrets_listener() = default;
};
