// NSS key log lines and the store of their secrets.
#include "tls/tls_key_log.h"

const char *tls_secret_label_name(tls_secret_label label) {
    switch (label) {
    case tls_secret_label::client_random: return "CLIENT_RANDOM";
    case tls_secret_label::client_early_traffic_secret: return "CLIENT_EARLY_TRAFFIC_SECRET";
    case tls_secret_label::client_handshake_traffic_secret: return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case tls_secret_label::server_handshake_traffic_secret: return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case tls_secret_label::client_traffic_secret_0: return "CLIENT_TRAFFIC_SECRET_0";
    case tls_secret_label::server_traffic_secret_0: return "SERVER_TRAFFIC_SECRET_0";
    }
    return "";
}
