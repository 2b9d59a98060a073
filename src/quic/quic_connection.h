// One QUIC connection's packets, opened and read: the Initial keys from
// the client's first destination connection ID, the later levels' from a
// key log, the key phase followed; CRYPTO frames joined into the hellos;
// STREAM frames handed to the stream files. Packets decrypt one by one, so
// a lost one costs only what it carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_view.h"
#include "quic/quic_crypto_stream.h"
#include "quic/quic_facts.h"
#include "quic/quic_frames.h"
#include "quic/quic_packet.h"
#include "quic/quic_protection.h"
#include "quic/quic_streams.h"
#include "tls/tls_hello.h"

class tls_key_store;

// Packet number spaces (RFC 9000 section 12.3); 0-RTT and 1-RTT share the
// application's.
enum class quic_space : uint8_t { initial, handshake, application };

class quic_connection : private quic_frame_visitor {
public:
    // keys may be null: then only the Initial packets open. streams writes
    // the connection's stream files.
    quic_connection(uint32_t version, const quic_cid &original_dcid, const tls_key_store *keys_,
                    std::unique_ptr<quic_stream_files> streams_);

    // One packet, its bytes alone (a coalesced packet cut from its
    // datagram). pn_offset: where its packet number starts; packet_version:
    // a long header's version (0 for a short header).
    void take_packet(byte_view packet, bool client_sent, quic_packet_type type, size_t pn_offset,
                     uint32_t packet_version = 0);
    // A Retry changes the Initial keys: they derive from its source ID.
    void take_retry(const quic_cid &retry_scid);
    // A packet whose header does not fit its datagram: counted, failed.
    void note_malformed(bool client_sent) {
        (client_sent ? facts.client_packets : facts.server_packets)++;
        fail(quic_packet_failure::malformed_header);
    }
    // A Retry or Version Negotiation: counted, nothing to open.
    void note_other_packet(bool client_sent) { (client_sent ? facts.client_packets : facts.server_packets)++; }
    bool opened_initial() const { return initial_opened > 0; }

    // Connection IDs its NEW_CONNECTION_ID frames announced since the last
    // call, with who issued each (the client's are the server's
    // destinations).
    struct announced_cid {
        quic_cid cid;
        bool by_client = false;
    };
    std::vector<announced_cid> take_announced_cids() { return std::move(announced); }

    // The facts so far, then the streams as written; once.
    quic_connection_facts finish();

    quic_connection_facts facts;  // filled as packets come; the stream list at finish()

private:
    quic_connection(const quic_connection &) = delete;
    quic_connection &operator=(const quic_connection &) = delete;

    // The openers of one direction.
    struct direction {
        quic_packet_opener initial;
        quic_packet_opener initial_negotiated;  // in the version the server switched to
        quic_packet_opener handshake;
        quic_packet_opener zero_rtt;
        quic_packet_opener one_rtt[2];  // the current phase's and the one before or after it
        int current_phase = -1;         // index into one_rtt of the current keys; -1 before any
        bool phase_bit_known = false;   // a 1-RTT packet opened: current_phase_bit is its phase's
        bool current_phase_bit = false;
        bool other_is_previous = false;  // the other keys are the phase before the current one
        uint64_t phase_first_pn = 0;     // the first packet of the current phase
        bool handshake_looked_up = false;
        bool one_rtt_looked_up = false;
        bool zero_rtt_looked_up = false;
        uint64_t largest_pn[3] = {};  // by quic_space
        bool any_pn[3] = {};
        quic_crypto_stream crypto[3];  // by quic_space (0-RTT carries none)
        bool one_rtt_opened = false;
    };

    quic_packet_opener *opener_for(direction &d, quic_packet_type type, bool client_sent);
    bool one_rtt_ready(direction &d, bool client_sent);
    quic_open_error open_one_rtt(direction &d, std::vector<uint8_t> &packet, size_t pn_offset,
                                 quic_opened_packet *opened);
    quic_open_error open_long(direction &d, quic_packet_opener &opener, quic_space space, size_t pn_offset,
                              quic_opened_packet *opened);
    bool start_from_key_log(quic_packet_opener &opener, int label, quic_packet_type type);
    void fail(quic_packet_failure failure);
    void note_no_keys(quic_packet_type type);
    void read_handshake_messages(quic_crypto_stream &stream, bool client_sent, quic_space space);
    void take_client_hello(const tls_client_hello &parsed);
    void settle_status();
    void take_version(uint32_t version);
    void start_initial_keys(uint32_t version, quic_packet_opener &for_client, quic_packet_opener &for_server);
    void release_handshake_buffers(direction &d);

    void crypto(uint64_t offset, byte_view data) override;
    void stream(uint64_t id, uint64_t offset, byte_view data, bool fin) override;
    void reset_stream(uint64_t id, uint64_t error_code, uint64_t final_size) override;
    void new_connection_id(const quic_cid &cid) override;
    void connection_close(uint64_t error_code, bool application) override;

    const tls_key_store *keys;
    uint32_t wire_version;  // the version packets are protected in now
    quic_cid initial_dcid;  // the Initial keys derive from it: the client's first, or a Retry's
    std::unique_ptr<quic_stream_files> streams;
    direction client, server;
    std::optional<tls_client_hello> hello;
    std::vector<announced_cid> announced;
    std::vector<uint8_t> scratch;  // the packet being opened, unmasked in place
    quic_opened_packet opened;
    // While a packet's frames are walked: its level and sender.
    quic_space walking_space = quic_space::initial;
    bool walking_client = false;
    bool walking_stream_level = false;  // 0-RTT or 1-RTT: STREAM frames belong here
    bool keys_found = false;            // some secret of the key log matched the client random
    uint64_t initial_opened = 0;
    uint64_t opened_after_initial = 0;  // Handshake, 0-RTT and 1-RTT packets opened
    uint64_t failed_after_initial = 0;
    bool cipher_unsupported = false;
    bool handshake_released = false;  // the CRYPTO buffers freed
};

// The space a packet type numbers in.
quic_space quic_space_of(quic_packet_type type);
