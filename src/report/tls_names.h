// The names both reports give a TLS record's numbers: the protocol
// version, the cipher suite, the state of the keys. One place, so the XML
// and the JSON cannot name a session differently.
#pragma once

#include <cstdint>
#include <string>

#include "tls/tls_facts.h"

// A version's protocol and number, as the Elastic Common Schema splits
// them ("tls", "1.2"); false for a value no version has (a hostile hello's).
bool tls_version_parts(uint16_t version, std::string *protocol, std::string *number);

// "TLS 1.2", "SSL 3.0"; an unknown value as its hex ("0x7f1c").
std::string tls_version_text(uint16_t version);

// The IANA name of the suite, or its hex when the table does not know it.
std::string tls_cipher_suite_text(uint16_t suite);

// "0x1301": the wire value, four hex digits.
std::string hex16_text(uint16_t value);

// Whether the secrets were looked for and found: "no_key_log", "found",
// "missing".
const char *tls_keys_state(const tls_facts &facts);
