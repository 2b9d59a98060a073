#include "base/crypto_ready.h"

#include <openssl/crypto.h>

bool crypto_ready() {
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return ready;
}
