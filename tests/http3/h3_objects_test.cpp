// The carving entry point over a connection's streams: chromium against
// caddy (tshark's decryption of each stream, as the QUIC stage will hand
// them), and hand-made connections for the QPACK outcomes and the damage.
#include "http3/h3_objects.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include "base/md5.h"
#include "flow/tcpdemux.h"
#include "h3_test_streams.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

std::string md5_of(const std::string &bytes) {
    md5_generator digest;
    digest.update(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return digest.final().hexdigest();
}

const h3_stream_record *stream_of(const h3_carving &carving, uint64_t id) {
    for (const h3_stream_record &s : carving.streams)
        if (s.id == id) return &s;
    return nullptr;
}

class h3_carving_test : public ::testing::Test {
protected:
    // One direction of a stream; bytes are kept here for the carving.
    void add(uint64_t id, bool from_server, const std::string &bytes, bool fin = true,
             std::vector<byte_span> holes = {}) {
        kept.push_back(bytes);
        h3_stream_bytes in;
        in.id = id;
        in.from_server = from_server;
        in.holes = std::move(holes);
        in.fin = fin;
        input.streams.push_back(in);
    }
    h3_connection_carving carve() {
        auto text = kept.begin();
        for (h3_stream_bytes &in : input.streams) in.bytes = view_of(*text++);
        input.client_name_base = dir.file("client");
        input.server_name_base = dir.file("server");
        return carve_h3_connection(demux.ring, options, input);
    }
    std::string object(const char *side, uint64_t id, const char *suffix) {
        return read_file(h3_object_name(dir.file(side), id, suffix));
    }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    http_settings options;
    h3_connection_input input;
    std::list<std::string> kept;
};

// Every file chromium fetched from caddy, one connection each (index.html
// and big.txt gzip-coded), carved byte for byte from tshark's streams.
TEST_F(h3_carving_test, the_shared_capture_gives_every_served_file) {
    std::map<std::string, std::string> served;
    std::istringstream sums(read_file(test_data("quic/streams/served-files.md5")));
    for (std::string md5, name; sums >> md5 >> name;) served["/" + name] = md5;
    ASSERT_EQ(served.size(), 4u);
    std::istringstream list(read_file(test_data("quic/streams/streams.list")));
    std::map<int, std::vector<std::pair<std::string, bool>>> connections;
    for (std::string name, size, fin; list >> name >> size >> fin;)
        connections[std::stoi(name.substr(1))].push_back({name, fin == "fin"});
    ASSERT_EQ(connections.size(), 4u);
    size_t found = 0;
    for (const auto &connection : connections) {
        SCOPED_TRACE(connection.first);
        input = h3_connection_input();
        kept.clear();
        for (const auto &stream : connection.second) {
            const std::string &name = stream.first;
            size_t dash = name.find('-', 1);
            uint64_t id = std::stoull(name.substr(dash + 2));
            add(id, name.find("-server") != std::string::npos, read_file(test_data("quic/streams/" + name)),
                stream.second);
        }
        h3_connection_carving c = carve();
        ASSERT_TRUE(c.client.found);
        ASSERT_TRUE(c.server.found);
        EXPECT_TRUE(c.client.facts.settings_seen);
        for (const h3_stream_record &s : c.server.streams) {
            auto file = served.find(s.path);
            if (file == served.end()) continue;
            SCOPED_TRACE(s.path);
            ++found;
            EXPECT_EQ(s.status, 200);
            EXPECT_EQ(s.outcome, h3_stream_outcome::complete);
            EXPECT_EQ(s.headers, qpack_outcome::decoded);
            EXPECT_EQ(s.authority, "localhost:8443");
            EXPECT_EQ(s.method, "GET");
            const bool coded = !s.codings.empty();
            if (coded) {
                EXPECT_EQ(s.decoding, body_decoding::complete);
            }
            EXPECT_EQ(md5_of(object("server", s.id, coded ? "-BODY-DECODED" : "-BODY")), file->second);
        }
        const h3_stream_record *request = stream_of(c.client, 0);
        ASSERT_TRUE(request);
        EXPECT_NE(object("client", 0, "").find(":method: GET\r\n"), std::string::npos);
    }
    EXPECT_EQ(found, served.size());
}

}  // namespace
