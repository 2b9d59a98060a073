// libFuzzer target: arbitrary bytes as the UDP datagrams of QUIC
// connections, through the QUIC stage: long and short headers, coalesced
// packets, the connection table (IDs, addresses, a client's move), the
// Initial keys, header protection and the AEAD. Random bytes seldom pass
// the AEAD, so the frames, the CRYPTO reassembly and the hello parsers are
// reached a second way: with the first byte's bit 0 set, each part is the
// plaintext of an Initial packet, which the target protects under the
// Initial keys of a fixed connection ID, as a client or server would.
//
// The parts are cut at fuzz_part_separator (fuzz/fuzz_parts.h). The first
// byte of each part says who sent it: bit 0 the server, bit 1 from the
// client's second port (a move).
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_parts.h"
#include "quic/quic_protection.h"
#include "quic/quic_tracker.h"

namespace {

constexpr size_t max_parts = 64;
const uint8_t fixed_dcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
const uint8_t server_scid[4] = {0xf0, 0x67, 0xa5, 0x50};

byte_view view_of(const tls_bytes &b) { return byte_view{b.data(), b.size()}; }

// The Initial packet of plaintext under the keys of the fixed ID: a 4-byte
// packet number, header protection as RFC 9001 section 5.4 gives it.
std::vector<uint8_t> protected_initial(std::string_view plaintext, bool from_server, uint32_t packet_number) {
    tls_bytes client_secret, server_secret;
    quic_packet_keys keys;
    if (!quic_initial_secrets(quic_version_1, byte_view{fixed_dcid, sizeof fixed_dcid}, &client_secret,
                              &server_secret) ||
        !quic_keys_from_secret(quic_version_1, tls_bulk::aes_128_gcm, tls_hash::sha256,
                               view_of(from_server ? server_secret : client_secret), &keys))
        return {};
    std::vector<uint8_t> packet{0xc3, 0, 0, 0, 1};
    const uint8_t *dcid = from_server ? server_scid : fixed_dcid;
    const uint8_t *scid = from_server ? server_scid : nullptr;
    packet.push_back(from_server ? 0 : sizeof fixed_dcid);
    if (!from_server) packet.insert(packet.end(), dcid, dcid + sizeof fixed_dcid);
    packet.push_back(from_server ? sizeof server_scid : 0);
    if (from_server) packet.insert(packet.end(), scid, scid + sizeof server_scid);
    packet.push_back(0);  // no token
    // Padded so the sample fits; a 2-byte Length.
    std::string_view body = plaintext.substr(0, 16000);
    const size_t payload_bytes = std::max<size_t>(body.size(), 20) + 16;
    packet.push_back(uint8_t(0x40 | ((payload_bytes + 4) >> 8)));
    packet.push_back(uint8_t(payload_bytes + 4));
    const size_t pn_offset = packet.size();
    for (int i = 3; i >= 0; i--) packet.push_back(uint8_t(packet_number >> (8 * i)));
    std::vector<uint8_t> frames(body.begin(), body.end());
    frames.resize(payload_bytes - 16, 0);
    uint8_t nonce[12];
    memcpy(nonce, keys.iv.data(), 12);
    for (int i = 0; i < 4; i++) nonce[11 - i] ^= uint8_t(packet_number >> (8 * i));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    std::vector<uint8_t> out(frames.size() + 16);
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, packet.data(), int(packet.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, frames.data(), int(frames.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + frames.size()) == 1;
    uint8_t mask[16];
    ok = ok && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, mask, &len, out.data(), 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    packet[0] ^= mask[0] & 0x0f;
    for (int i = 0; i < 4; i++) packet[pn_offset + i] ^= mask[1 + i];
    packet.insert(packet.end(), out.begin(), out.end());
    return packet;
}

udp_datagram datagram_of(byte_view payload, uint8_t who, uint32_t number) {
    udp_datagram d;
    d.time.seconds = 1700000000 + number;
    d.family = family_ipv4;
    uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    const bool from_server = who & 1;
    memcpy(d.src.addr, from_server ? server : client, 4);
    memcpy(d.dst.addr, from_server ? client : server, 4);
    const uint16_t client_port = (who & 2) ? 50001 : 50000;
    d.sport = from_server ? 443 : client_port;
    d.dport = from_server ? client_port : 443;
    d.payload = payload;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool plaintexts = data[0] & 1;
    quic_settings settings;
    settings.files = false;
    settings.filename_template = "%A.%a-%B.%b";
    quic_tracker tracker(settings, nullptr, nullptr);
    uint64_t ended = 0;
    tracker.connection_ended = [&ended](quic_connection_facts &&facts) { ended += facts.streams.size() + 1; };
    uint32_t number = 0;
    for (std::string_view part : split_fuzz_parts(data + 1, size - 1, max_parts)) {
        if (part.empty()) continue;
        const uint8_t who = uint8_t(part[0]);
        part.remove_prefix(1);
        std::vector<uint8_t> bytes;
        if (plaintexts) bytes = protected_initial(part, who & 1, number);
        else bytes.assign(part.begin(), part.end());
        tracker.take_datagram(datagram_of(byte_view{bytes.data(), bytes.size()}, who, number++));
    }
    tracker.end_all();
    return 0;
}
