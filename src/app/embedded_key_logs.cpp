#include "app/embedded_key_logs.h"

#include <string_view>

#include "base/diagnostics.h"
#include "tls/tls_key_log.h"

namespace {

const char *secrets_type_name(uint32_t secrets_type) {
    switch (secrets_type) {
    case secrets_type_wireguard_key_log: return "WireGuard keys";
    default: return "secrets of a type not known here";
    }
}

}  // namespace

void embedded_key_logs::secrets_found(uint32_t secrets_type, byte_view data, const std::string &source) {
    if (secrets_type == secrets_type_tls_key_log) {
        used++;
        add_embedded_tls_key_log(store, std::string_view(reinterpret_cast<const char *>(data.data), data.len), source);
        return;
    }
    // Not damage: the block is well formed, only of no use to a TLS decoder.
    ignored++;
    if (debug_level >= diagnostics::summary)
        debug_real("%s: %s (secrets type 0x%08x, %zu bytes), not used: only TLS key logs are", source.c_str(),
                   secrets_type_name(secrets_type), unsigned(secrets_type), data.len);
}
