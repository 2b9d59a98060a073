// One connection's packets (tests/data/quic/page.pcap) through the
// connection alone: what each reason of decryption comes from, with no
// keys, the right keys, wrong keys, and damage.
#include "quic/quic_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic_capture_datagrams.h"
#include "tls/tls_key_log.h"

namespace {

// Every packet of the capture into one connection: the datagrams of the
// client's first port are the client's. Long headers are cut at their
// Length; a short header's ID is the server's 4 bytes or the client's none.
quic_connection_facts run_connection(const tls_key_store *keys, size_t damaged_datagram = SIZE_MAX) {
    std::vector<captured_datagram> datagrams = capture_datagrams(test_data("quic/page.pcap"));
    quic_long_header first;
    EXPECT_EQ(quic_header_error::none, parse_quic_long_header(datagrams[0].view().payload, &first));
    quic_connection c(first.version, first.dcid, keys, nullptr);
    const uint16_t client_port = datagrams[0].datagram.sport;
    for (size_t i = 0; i < datagrams.size(); i++) {
        std::string bytes = datagrams[i].bytes;
        if (i == damaged_datagram) bytes[bytes.size() / 2] ^= 0x40;
        byte_view rest{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
        const bool client_sent = datagrams[i].datagram.sport == client_port;
        while (rest.len > 0) {
            quic_long_header h;
            if (!is_quic_long_header(rest.u8(0))) {
                c.take_packet(rest, client_sent, quic_packet_type::one_rtt, client_sent ? 5 : 1);
                break;
            }
            if (parse_quic_long_header(rest, &h) != quic_header_error::none) break;
            c.take_packet(rest.first(h.packet_bytes), client_sent, h.type, h.pn_offset);
            rest = rest.from(h.packet_bytes);
        }
    }
    return c.finish();
}

std::string first_client_random() {
    const std::string keys = read_file(test_data("quic/page.keys"));
    const size_t at = keys.find(' ');
    return keys.substr(at + 1, 64);
}

TEST(quic_connection, each_decryption_reason_from_its_cause) {
    tls_key_store right, wrong, none;
    std::vector<std::string> messages;
    right.add_text(read_file(test_data("quic/page.keys")), "page.keys", &messages);
    const std::string zeros(64, '0');
    std::string wrong_text;
    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"})
        wrong_text += std::string(label) + " " + first_client_random() + " " + zeros + "\n";
    wrong.add_text(wrong_text, "wrong.keys", &messages);
    struct reason_case {
        const char *what;
        const tls_key_store *keys;
        size_t damaged;
        quic_decryption_status status;
        quic_decryption_reason reason;
    };
    const reason_case cases[] = {
        {"no key log", nullptr, SIZE_MAX, quic_decryption_status::initial_only, quic_decryption_reason::no_keys},
        {"a key log without the connection", &none, SIZE_MAX, quic_decryption_status::initial_only,
         quic_decryption_reason::no_keys},
        {"secrets that open nothing", &wrong, SIZE_MAX, quic_decryption_status::initial_only,
         quic_decryption_reason::keys_wrong},
        {"the connection's secrets", &right, SIZE_MAX, quic_decryption_status::decrypted, quic_decryption_reason::none},
        {"a packet damaged", &right, 40, quic_decryption_status::partial, quic_decryption_reason::packets_failed},
    };
    for (const reason_case &c : cases) {
        quic_connection_facts f = run_connection(c.keys, c.damaged);
        EXPECT_EQ(c.status, f.status) << c.what << ": " << quic_decryption_status_name(f.status);
        EXPECT_EQ(c.reason, f.reason) << c.what << ": " << quic_decryption_reason_name(f.reason);
        EXPECT_EQ("localhost", f.sni) << c.what;
        EXPECT_EQ(uint16_t(0x1301), f.cipher_suite) << c.what;
        if (c.damaged != SIZE_MAX) {
            EXPECT_EQ(1u, f.failures[size_t(quic_packet_failure::authentication_failed)]) << c.what;
        }
        if (c.keys == &right) {
            EXPECT_EQ("h3", f.alpn) << c.what;
        }
    }
}

}  // namespace
