// libFuzzer target: both directions of a TLS connection and the key log
// that opens it, through the record walk, the key schedules and record
// protection (every AEAD and CBC suite, KeyUpdate, 0-RTT, renegotiation),
// as the TLS stage decrypts a direction at its flow's end. The capture
// target reaches this only through whole TCP flows whose records still
// authenticate; here the fuzzer changes the records, the hellos and the
// secrets themselves.
//
// The input is three bytes, then "key log SEP client SEP server" (SEP is
// fuzz_part_separator). The first byte chooses the mode:
//   bit 0: the server's direction is decrypted, else the client's
//   bit 1: the decrypted direction has a hole (bytes 1 and 2 place it)
//   bit 2: the other direction has that hole
//   bit 3: no key log at all (the handshake facts alone)
//   bit 4: the other direction is not there
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "fuzz_parts.h"
#include "tls/tls_connection.h"
#include "tls/tls_key_log.h"

namespace {

// Counts what the decryption hands over; keeps nothing, so that a long
// stream costs no memory here.
class counting_sink : public plaintext_sink {
public:
    bool write(byte_view bytes) override {
        written += bytes.len;
        return true;
    }
    uint64_t skip(uint64_t at_least) override {
        skipped += at_least;
        return at_least;
    }
    uint64_t written = 0;
    uint64_t skipped = 0;
};

void check(bool holds, const char *what) {
    if (holds) return;
    fprintf(stderr, "decryption facts disagree: %s\n", what);
    abort();
}

tls_stream stream_of(const fuzz_holed_bytes &holed, bool present) {
    tls_stream stream;
    if (!present) return stream;
    stream.bytes = byte_view{reinterpret_cast<const uint8_t *>(holed.bytes.data()), holed.bytes.size()};
    stream.holes = &holed.holes;
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t choice_bytes = 3;
    if (size < choice_bytes) return 0;
    debug_level = 0;
    const uint8_t mode = data[0];
    std::vector<std::string_view> parts = split_fuzz_parts(data + choice_bytes, size - choice_bytes, 3);
    const bool server = mode & 1;
    fuzz_holed_bytes own = with_hole(parts[server ? 2 : 1], mode & 2, data[1], data[2]);
    fuzz_holed_bytes peer = with_hole(parts[server ? 1 : 2], mode & 4, data[1], data[2]);
    tls_key_store keys;
    std::vector<std::string> messages;
    keys.add_text(parts[0], "fuzz", &messages);
    counting_sink application, early;
    tls_connection_facts facts = decrypt_tls_direction(stream_of(own, true), stream_of(peer, !(mode & 16)),
                                                       (mode & 8) ? nullptr : &keys, &application, &early);
    const tls_direction_facts &d = facts.direction;
    static const bool verbose = getenv("BRISAND_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        fprintf(stderr, "keys %zu, records %llu, decrypted %llu, failed %llu, plaintext %llu, early %llu%s%s\n",
                keys.size(), (unsigned long long)d.records, (unsigned long long)d.records_decrypted,
                (unsigned long long)d.records_failed, (unsigned long long)d.plaintext_bytes,
                (unsigned long long)d.early_data_bytes,
                d.not_decrypted != tls_undecrypted::none ? ", not decrypted: " : "",
                d.not_decrypted != tls_undecrypted::none ? tls_undecrypted_name(d.not_decrypted) : "");
    check(application.written == d.plaintext_bytes, "application data written and counted");
    check(d.records_decrypted + d.records_failed <= d.records, "records decrypted and failed, and read");
    check(d.gaps.size() <= tls_max_gaps_listed, "gaps listed");
    check(d.plaintext_bytes <= own.bytes.size(), "plaintext longer than the records");
    return 0;
}
