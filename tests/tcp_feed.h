// Feeding hand-made TCP segments to the demultiplexer as the IP layer hands
// them on, for the tests of the flow table, dispatch and stream storage.
#pragma once

#include <sys/time.h>

#include <string>

#include "base/diagnostics.h"
#include "debug_level_guard.h"
#include "flow/tcpdemux.h"
#include "test_util.h"

// The TCP header and payload of a segment; 20-byte header, no options.
inline bytes tcp_segment_bytes(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags,
                               const std::string &payload) {
    bytes packet = ipv4_tcp_packet("10.0.0.1", "10.0.0.2", sport, dport, seq, flags, payload);
    return bytes(packet.begin() + 20, packet.end());
}

inline ipaddr ipv4_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t octets[4] = {a, b, c, d};
    return ipaddr::from_ipv4_bytes(octets);
}

// One TCP connection between 10.0.0.1 (client) and 10.0.0.2 (server).
struct tcp_conversation {
    tcpdemux &demux;
    uint16_t client_port;
    uint16_t server_port = 80;
    ipaddr client = ipv4_address(10, 0, 0, 1);
    ipaddr server = ipv4_address(10, 0, 0, 2);
    capture_time ts = {1000, 0};  // advanced by one second per segment

    tcp_conversation(tcpdemux &demux_, uint16_t client_port_) : demux(demux_), client_port(client_port_) {}

    void client_sends(uint32_t seq, uint8_t flags, const std::string &payload = "") {
        send(client, server, client_port, server_port, seq, flags, payload);
    }
    void server_sends(uint32_t seq, uint8_t flags, const std::string &payload = "") {
        send(server, client, server_port, client_port, seq, flags, payload);
    }
    flow_addr client_key() const { return flow_addr(client, server, client_port, server_port, family_ipv4); }
    flow_addr server_key() const { return flow_addr(server, client, server_port, client_port, family_ipv4); }
    tcpip *client_flow() const { return demux.find_tcpip(client_key()); }
    tcpip *server_flow() const { return demux.find_tcpip(server_key()); }
    // The flow file of the client's direction under the default template,
    // with the segments gathered for open files written first, so that a
    // test reads what the flows stored so far.
    std::string client_file(unsigned connection = 0) const {
        demux.ring.writers.flush_all();
        return demux.output_directory + "/" + name(client_port, server_port, true, connection);
    }
    std::string server_file(unsigned connection = 0) const {
        demux.ring.writers.flush_all();
        return demux.output_directory + "/" + name(server_port, client_port, false, connection);
    }

private:
    void send(const ipaddr &src, const ipaddr &dst, uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags,
              const std::string &payload) {
        bytes segment = tcp_segment_bytes(sport, dport, seq, flags, payload);
        demux.process_tcp(ts, segment.data(), uint32_t(segment.size()), src, dst, flow::NO_VLAN, family_ipv4);
        ts.seconds++;
    }
    static std::string name(uint16_t sport, uint16_t dport, bool from_client, unsigned connection) {
        char text[128];
        snprintf(text, sizeof text, "010.000.000.%03d.%05u-010.000.000.%03d.%05u", from_client ? 1 : 2, sport,
                 from_client ? 2 : 1, dport);
        std::string result = text;
        if (connection) result += "c" + std::to_string(connection);
        return result;
    }
};

// A demultiplexer writing into a fresh directory, taking new connections,
// with every global setting restored afterwards.
struct demux_fixture {
    debug_level_guard level{debug_level};  // the one global setting
    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};

    demux_fixture() {
        demux.output_directory = dir.path();
        demux.start_new_connections = true;
    }
    ~demux_fixture() {
        demux.close_all();
        demux.flow_map_clear();
    }
};
