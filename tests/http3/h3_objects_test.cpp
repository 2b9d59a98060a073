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

const uint64_t max_entries = 128;  // of a 4096-byte table

std::string headers(const std::string &section) { return h3_frame(0x01, section); }
std::string data(const std::string &bytes) { return h3_frame(0x00, bytes); }
std::string request_section(const std::string &path) {
    return qpack_prefix(0, max_entries) + qpack_static(17) + qpack_static(23) +
           qpack_literal(":authority", "example.test") + qpack_literal(":path", path);
}
std::string response_section(const std::string &status, const std::string &more = "") {
    return qpack_prefix(0, max_entries) + qpack_literal(":status", status) + more;
}

// The client's encoder stream loses the bytes of its second insert: the
// request that names it cannot be decoded, and says why; its response and
// every body are still carved.
TEST_F(h3_carving_test, a_loss_in_the_encoder_stream_names_the_heads_it_takes_and_spares_the_bodies) {
    const std::string first_insert = qpack_set_capacity(4096) + qpack_insert("x-trace", "one");
    const std::string encoder = varint(0x02) + first_insert + qpack_insert("x-trace", "two");
    add(2, false, control_stream(0), false);
    add(3, true, control_stream(4096), false);
    add(6, false, encoder, false, {byte_span{1 + first_insert.size(), encoder.size() - 1 - first_insert.size()}});
    for (uint64_t id : {0, 4}) {
        const uint64_t inserts = id / 4 + 1;
        const std::string path = id == 0 ? "/one" : "/two";
        add(id, false,
            headers(qpack_prefix(inserts, max_entries) + qpack_static(17) + qpack_literal(":path", path) +
                    qpack_dynamic(0)));
        add(id, true, headers(response_section("200")) + data("body of " + path));
    }
    h3_connection_carving c = carve();
    EXPECT_TRUE(c.client.facts.encoder_lost);
    EXPECT_EQ(c.client.facts.undecoded_sections, 1u);
    const h3_stream_record *lost = stream_of(c.client, 4);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->headers, qpack_outcome::encoder_stream_lost);
    EXPECT_EQ(stream_of(c.client, 0)->headers, qpack_outcome::decoded);
    EXPECT_NE(object("client", 0, "").find("x-trace: one\r\n"), std::string::npos);
    const h3_stream_record *answer = stream_of(c.server, 4);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->path, "");
    EXPECT_EQ(answer->outcome, h3_stream_outcome::complete);
    EXPECT_EQ(object("server", 4, "-BODY"), "body of /two");
    EXPECT_EQ(object("server", 0, "-BODY"), "body of /one");
}

struct damage_case {
    const char *what;
    std::string response;
    bool fin;
    std::vector<byte_span> holes;  // from the DATA frame's start
    h3_stream_outcome outcome;
    h3_walk_stop stop;
    std::string body;  // as carved, holes as zeros
    uint64_t gap_bytes;
};

// What a response's half says of the bytes the capture lost or never had.
TEST_F(h3_carving_test, holes_and_cut_streams_are_said_and_the_rest_carved) {
    const std::string head = headers(response_section("200"));
    const std::string two = data("0123456789") + data("abcdefghij");
    const uint64_t second_frame = head.size() + 12;
    const damage_case cases[] = {
        {"whole", two, true, {}, h3_stream_outcome::complete, h3_walk_stop::end_of_stream, "0123456789abcdefghij", 0},
        {"DATA in a hole",
         two,
         true,
         {byte_span{head.size() + 4, 3}},
         h3_stream_outcome::gap,
         h3_walk_stop::end_of_stream,
         std::string("01", 2) + std::string(3, '\0') + "56789abcdefghij",
         3},
        {"a frame header in a hole",
         two,
         true,
         {byte_span{second_frame, 1}},
         h3_stream_outcome::gap,
         h3_walk_stop::gap,
         "0123456789",
         0},
        {"no FIN",
         two,
         false,
         {},
         h3_stream_outcome::truncated,
         h3_walk_stop::end_of_stream,
         "0123456789abcdefghij",
         0},
        {"cut inside DATA",
         two.substr(0, 17),
         true,
         {},
         h3_stream_outcome::truncated,
         h3_walk_stop::truncated,
         "0123456789abc",
         0},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        input = h3_connection_input();
        kept.clear();
        add(0, false, headers(request_section("/file")));
        add(0, true, head + c.response, c.fin, c.holes);
        h3_connection_carving carving = carve();
        const h3_stream_record *s = stream_of(carving.server, 0);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->outcome, c.outcome);
        EXPECT_EQ(s->stop, c.stop);
        EXPECT_EQ(s->gap_bytes, c.gap_bytes);
        EXPECT_EQ(s->path, "/file");
        EXPECT_EQ(object("server", 0, "-BODY"), c.body);
    }
}

// A 103 before the final head, trailers after the content, frames of
// reserved and unknown types between, and a push with its promise.
TEST_F(h3_carving_test, interim_heads_trailers_skipped_frames_and_pushes) {
    const std::string reserved = h3_frame(0x21 + 0x1f * 2, "grease"), unknown = h3_frame(0xf0700, "\x01");
    add(0, false, headers(request_section("/page")) + reserved);
    add(0, true,
        headers(response_section("103", qpack_literal("link", "</style.css>; rel=preload"))) + unknown +
            headers(response_section("200", qpack_literal("content-type", "text/html"))) +
            h3_frame(0x05, varint(7) + request_section("/style.css")) + data("<html>") + reserved +
            headers(qpack_prefix(0, max_entries) + qpack_literal("x-checksum", "abc")));
    add(15, true, varint(0x01) + varint(7) + headers(response_section("200")) + data("body{}"));
    h3_connection_carving c = carve();
    const h3_stream_record *page = stream_of(c.server, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->interim_statuses, std::vector<int>{103});
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_EQ(page->skipped_frames, 2u);
    EXPECT_EQ(page->outcome, h3_stream_outcome::complete);
    EXPECT_EQ(object("server", 0, "-BODY"), "<html>");
    EXPECT_EQ(object("server", 0, ""), ":status: 103\r\nlink: </style.css>; rel=preload\r\n\r\n:status: 200\r\n"
                                       "content-type: text/html\r\n");
    EXPECT_EQ(object("server", 0, "-TRAILERS"), "x-checksum: abc\r\n");
    EXPECT_NE(object("server", 0, "-PROMISE-7").find(":path: /style.css\r\n"), std::string::npos);
    EXPECT_EQ(stream_of(c.client, 0)->skipped_frames, 1u);
    const h3_stream_record *push = stream_of(c.server, 15);
    ASSERT_TRUE(push);
    EXPECT_TRUE(push->push);
    EXPECT_EQ(push->push_id, 7u);
    EXPECT_EQ(push->promised_on, 0u);
    EXPECT_EQ(push->path, "/style.css");
    EXPECT_EQ(push->status, 200);
    EXPECT_EQ(object("server", 15, "-BODY"), "body{}");
}

// The control streams' frames become the sides' facts; a control stream
// whose frame cannot be read says where it stopped.
TEST_F(h3_carving_test, control_and_decoder_streams_give_the_sides_facts) {
    add(2, false, control_stream(0) + h3_frame(0x0d, varint(20)) + h3_frame(0x03, varint(4)), false);
    add(3, true, control_stream(4096) + h3_frame(0x07, varint(8)) + h3_frame(0x07, "\x01\x02"), false);
    // Section Acknowledgment of 0, Insert Count Increment of 2, Stream
    // Cancellation of 4, then an increment of 0, which is not allowed.
    add(10, false,
        varint(0x03) + prefixed(0x80, 7, 0) + prefixed(0x00, 6, 2) + prefixed(0x40, 6, 4) + std::string(1, '\0'),
        false);
    add(18, false, varint(0x21 + 0x1f), false);
    add(22, false, varint(0x54) + "anything", false);
    add(0, false, headers(request_section("/")));
    h3_connection_carving c = carve();
    const h3_side_walk &client = c.client.facts, &server = c.server.facts;
    EXPECT_TRUE(client.settings_seen);
    EXPECT_TRUE(client.max_push_id_seen);
    EXPECT_EQ(client.max_push_id, 20u);
    EXPECT_EQ(client.cancelled_pushes, 1u);
    EXPECT_EQ(client.control_stop, h3_walk_stop::end_of_stream);
    EXPECT_EQ(server.qpack_max_table_capacity, 4096u);
    EXPECT_TRUE(server.goaway);
    EXPECT_EQ(server.goaway_id, 8u);
    EXPECT_EQ(server.control_stop, h3_walk_stop::malformed);
    EXPECT_EQ(client.decoder_stream.section_acknowledgments, 1u);
    EXPECT_EQ(client.decoder_stream.insert_count_increments, 1u);
    EXPECT_EQ(client.decoder_stream.stream_cancellations, 1u);
    EXPECT_TRUE(client.decoder_stream.invalid);
    EXPECT_EQ(client.reserved_streams, 1u);
    EXPECT_EQ(client.unknown_streams, 1u);
}

// Every length of a response stream cut short carves without a fault,
// and what the cut leaves is said.
TEST_F(h3_carving_test, a_response_cut_at_every_length_is_carved_as_far_as_it_goes) {
    const std::string response =
        headers(response_section("200", qpack_literal("content-length", "10"))) + data("0123456789");
    for (size_t cut = 0; cut <= response.size(); ++cut) {
        SCOPED_TRACE(cut);
        input = h3_connection_input();
        kept.clear();
        add(0, false, headers(request_section("/cut")));
        add(0, true, response.substr(0, cut), cut == response.size());
        h3_connection_carving c = carve();
        const h3_stream_record *s = stream_of(c.server, 0);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->outcome, cut == response.size() ? h3_stream_outcome::complete : h3_stream_outcome::truncated);
        EXPECT_FALSE(s->length_mismatch);
    }
}

// A side's decoded fields are kept up to a bound over all its sections:
// past it a head keeps no fields and says so, and the bodies are still carved.
TEST_F(h3_carving_test, fields_past_the_sides_bound_are_not_kept) {
    const std::string big(60 << 10, 'v');
    const std::string section = request_section("/big") + qpack_literal("a", big) + qpack_literal("b", big) +
                                qpack_literal("c", big) + qpack_literal("d", big);
    const uint64_t streams = h3_max_kept_field_bytes_per_side / (240 << 10) + 8;
    for (uint64_t i = 0; i < streams; ++i) {
        add(i * 4, false, headers(section) + data("x"));
    }
    h3_connection_carving c = carve();
    EXPECT_TRUE(c.client.facts.fields_capped);
    EXPECT_LE(c.client.facts.kept_field_bytes, h3_max_kept_field_bytes_per_side);
    const h3_stream_record *first = stream_of(c.client, 0), *last = stream_of(c.client, (streams - 1) * 4);
    ASSERT_TRUE(first && last);
    EXPECT_FALSE(first->headers_capped);
    EXPECT_EQ(first->path, "/big");
    EXPECT_TRUE(last->headers_capped);
    EXPECT_EQ(last->path, "");
    EXPECT_EQ(object("client", (streams - 1) * 4, "-BODY"), "x");
}

// DATA payloads are kept up to a bound per side (a flood of one-byte
// frames): past it the body is cut there and the stream says capped.
TEST_F(h3_carving_test, data_past_the_sides_bound_is_not_kept) {
    std::string flood = headers(response_section("200"));
    for (uint64_t i = 0; i < h3_max_data_pieces_per_side + 10; ++i) flood += data("z");
    add(0, false, headers(request_section("/flood")));
    add(0, true, flood);
    h3_connection_carving c = carve();
    const h3_stream_record *s = stream_of(c.server, 0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->body_capped);
    EXPECT_EQ(s->outcome, h3_stream_outcome::capped);
    EXPECT_EQ(s->body_bytes, h3_max_data_pieces_per_side + 10);
    EXPECT_EQ(object("server", 0, "-BODY").size(), h3_max_data_pieces_per_side);
    EXPECT_TRUE(c.server.facts.data_capped);
}

}  // namespace
