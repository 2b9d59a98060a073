#include "report/tls_names.h"

#include <cstdio>

#include "tls/tls_cipher_suites.h"

bool tls_version_parts(uint16_t version, std::string *protocol, std::string *number) {
    switch (version) {
    case 0x0300:
        *protocol = "ssl";
        *number = "3.0";
        return true;
    case 0x0301:
        *protocol = "tls";
        *number = "1.0";
        return true;
    case 0x0302:
        *protocol = "tls";
        *number = "1.1";
        return true;
    case 0x0303:
        *protocol = "tls";
        *number = "1.2";
        return true;
    case 0x0304:
        *protocol = "tls";
        *number = "1.3";
        return true;
    default: return false;
    }
}

std::string tls_version_text(uint16_t version) {
    std::string protocol, number;
    if (!tls_version_parts(version, &protocol, &number)) return hex16_text(version);
    return (protocol == "ssl" ? "SSL " : "TLS ") + number;
}

std::string tls_cipher_suite_text(uint16_t suite) {
    const tls_cipher_suite *known = find_cipher_suite(suite);
    return known ? known->name : hex16_text(suite);
}

std::string hex16_text(uint16_t value) {
    char text[8];
    snprintf(text, sizeof text, "0x%04x", unsigned(value));
    return text;
}

const char *tls_keys_state(const tls_facts &facts) {
    if (!facts.key_log_given) return "no_key_log";
    return facts.direction.keys_found ? "found" : "missing";
}
