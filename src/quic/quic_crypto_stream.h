// One direction's CRYPTO frames at one encryption level, joined at their
// offsets into TLS handshake messages (RFC 9001 section 4.1.3). Bounded:
// the bytes past quic_crypto_max_bytes are not kept, and said so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_view.h"
#include "tls/tls_hello.h"

// A ClientHello with post-quantum key shares is under 3 KiB; a server's
// certificate chain (Handshake level) is a few KiB, seldom past 32 KiB.
constexpr size_t quic_crypto_max_bytes = 128 * 1024;

class quic_crypto_stream {
public:
    // A CRYPTO frame's data at its offset. Bytes past the bound are
    // dropped and counted; a retransmission overwrites the same bytes.
    void add(uint64_t offset, byte_view data);
    // The next whole handshake message after those handed out before,
    // valid until the next add(); false when none is whole yet.
    bool next_message(tls_handshake_message *message);
    // Frees what it holds: the handshake is over, and later CRYPTO frames
    // of this level are retransmissions.
    void release() {
        std::vector<uint8_t>().swap(bytes);
        std::vector<std::pair<size_t, size_t>>().swap(filled);
        done = true;
    }

    uint64_t dropped_bytes = 0;                     // past the bound
    tls_parse_error error = tls_parse_error::none;  // a message that cannot be framed; the walk stops

private:
    std::vector<uint8_t> bytes;  // offset 0 on; where not filled, zeros
    // Filled ranges [start, end), sorted, apart: few, since CRYPTO frames
    // come nearly in order.
    std::vector<std::pair<size_t, size_t>> filled;
    size_t consumed = 0;  // bytes of the messages handed out
    bool done = false;    // released: nothing more is kept

    size_t contiguous() const { return !filled.empty() && filled.front().first == 0 ? filled.front().second : 0; }
};
