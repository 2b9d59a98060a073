// The carving entry point over a pair of plaintext streams: decrypted TLS
// (tshark's decryption of a real h2 connection, as the TLS stage will hand
// it), and hand-made connections for the outcomes and the bounds.
#include "http2/h2_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/md5.h"
#include "flow/tcpdemux.h"
#include "h2_test_frames.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

const uint8_t end_headers = h2_flag_end_headers;
const uint8_t end_stream = h2_flag_end_stream;

std::string md5_of(const std::string &bytes) {
    md5_generator digest;
    digest.update(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return digest.final().hexdigest();
}

const h2_stream_record *stream_of(const h2_carving &carving, uint32_t id) {
    for (const h2_stream_record &s : carving.streams)
        if (s.id == id) return &s;
    return nullptr;
}

class h2_carving_test : public ::testing::Test {
protected:
    h2_connection_carving carve(const std::string &client, const std::string &server, bool alpn = false) {
        client_bytes = client;
        server_bytes = server;
        h2_connection_input input;
        input.client.bytes = view_of(client_bytes);
        input.client.holes = client_holes;
        input.client.name_base = dir.file("client");
        input.server.bytes = view_of(server_bytes);
        input.server.holes = server_holes;
        input.server.name_base = dir.file("server");
        input.alpn_h2 = alpn;
        input.carve_client = carve_client;
        input.carve_server = carve_server;
        return carve_h2_connection(demux.ring, options, input, sink);
    }
    // One direction carved, its streams handed to a sink as they finish, as
    // a flow's end carves it.
    h2_carving carve_handing_on(const std::string &client, const std::string &server, bool server_side,
                                std::vector<h2_stream_record> *handed, bool alpn = false) {
        sink = [handed, server_side](const h2_stream_record &stream, bool server) {
            EXPECT_EQ(server, server_side);
            handed->push_back(stream);
        };
        carve_client = !server_side;
        carve_server = server_side;
        h2_connection_carving c = carve(client, server, alpn);
        sink = nullptr;
        carve_client = carve_server = true;
        return server_side ? c.server : c.client;
    }
    std::string object(const char *side, uint32_t id, const char *suffix) {
        return read_file(h2_object_name(dir.file(side), id, suffix));
    }

    scratch_dir dir;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    http_settings options;
    std::string client_bytes, server_bytes;
    std::vector<byte_span> client_holes, server_holes;
    bool carve_client = true, carve_server = true;
    h2_stream_sink sink;
};

// curl --http2 --parallel to nginx over TLS 1.3, decrypted by tshark:
// three streams, one gzip-coded.
TEST_F(h2_carving_test, a_decrypted_connection_gives_the_served_files) {
    h2_connection_carving c =
        carve(read_file(test_data("h2/h2tls-stream0.client")), read_file(test_data("h2/h2tls-stream0.server")), true);
    ASSERT_TRUE(c.client.found);
    ASSERT_TRUE(c.server.found);
    EXPECT_EQ(c.server.how, h2_start::alpn);
    EXPECT_EQ(c.server.stop, h2_walk_stop::end_of_data);
    ASSERT_EQ(c.server.streams.size(), 3u);
    EXPECT_EQ(md5_of(object("server", 1, "-BODY")), "c9b95af9449db409fb7b0654aab31666");
    EXPECT_EQ(md5_of(object("server", 3, "-BODY-DECODED")), "4c96635bc987b97d2282e4b22d5710ee");
    EXPECT_EQ(md5_of(object("server", 5, "-BODY")), "77e17d19bcab7d18e3ab71420528970e");
    const h2_stream_record *big = stream_of(c.server, 3);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->path, "/big.txt");
    EXPECT_EQ(big->scheme, "https");
    EXPECT_EQ(big->authority, "test.local:8443");
    EXPECT_EQ(big->codings, std::vector<std::string>{"gzip"});
    EXPECT_EQ(big->decoding, body_decoding::complete);
    EXPECT_EQ(big->decoded_bytes, 40000u);
    EXPECT_EQ(big->outcome, h2_stream_outcome::complete);
    EXPECT_EQ(object("client", 1, "").substr(0, 35), ":method: GET\r\n:path: /index.html\r\n:");
}

// A POST to /echo that nginx answers and then resets (NO_ERROR): both
// messages are whole, and the reset is on the record. (nginx's /echo
// answers "posted".)
TEST_F(h2_carving_test, a_reset_after_the_end_of_a_message_leaves_it_complete) {
    h2_connection_carving c =
        carve(read_file(test_data("h2/h2tls-stream1.client")), read_file(test_data("h2/h2tls-stream1.server")), true);
    const h2_stream_record *request = stream_of(c.client, 1), *response = stream_of(c.server, 1);
    ASSERT_TRUE(request && response);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->body_bytes, 7u);
    EXPECT_EQ(object("client", 1, "-BODY"), "a=1&b=2");
    EXPECT_EQ(object("server", 1, "-BODY"), "posted\n");
    for (const h2_stream_record *s : {request, response}) {
        EXPECT_EQ(s->outcome, h2_stream_outcome::complete);
        EXPECT_STREQ(s->reset_by, "server");
        EXPECT_EQ(s->reset_code, 0u);
    }
}

std::string client_side(hpack_encoder &encoder, const std::string &method, uint32_t streams = 1) {
    std::string bytes = client_preface() + settings_frame();
    for (uint32_t id = 1; id < 2 * streams; id += 2) {
        test_fields fields = get_request("/s" + std::to_string(id));
        fields[0].second = method;
        bytes += h2_frame(h2_frame_type::headers, end_headers | end_stream, id, encoder.block(fields));
    }
    return bytes;
}

std::string response(hpack_encoder &encoder, uint32_t id, const test_fields &fields, const std::string &data,
                     uint8_t data_flags) {
    return h2_frame(h2_frame_type::headers, end_headers, id, encoder.block(fields)) +
           h2_frame(h2_frame_type::data, data_flags, id, data);
}

struct outcome_case {
    const char *what;
    const char *method;
    test_fields head;
    std::string data;
    uint8_t data_flags;
    std::string after;  // frames after the DATA
    const char *outcome;
    bool length_mismatch;
};

TEST_F(h2_carving_test, each_response_ends_with_a_named_outcome) {
    const std::string coded = deflate_coded(sample_text(200000), 31);
    const outcome_case cases[] = {
        {"whole", "GET", {{":status", "200"}, {"content-length", "5"}}, "hello", end_stream, "", "complete", false},
        {"shorter than declared",
         "GET",
         {{":status", "200"}, {"content-length", "9"}},
         "hello",
         end_stream,
         "",
         "complete",
         true},
        {"to HEAD", "HEAD", {{":status", "200"}, {"content-length", "9"}}, "", end_stream, "", "complete", false},
        {"cut by the flow's end", "GET", {{":status", "200"}}, "hel", 0, "", "truncated", false},
        {"reset",
         "GET",
         {{":status", "200"}},
         "hel",
         0,
         h2_frame(h2_frame_type::rst_stream, 0, 1, be32_text(2)),
         "reset",
         false},
        {"decoded past -E",
         "GET",
         {{":status", "200"}, {"content-encoding", "gzip"}},
         coded,
         end_stream,
         "",
         "capped",
         false},
    };
    options.max_decoded_body_bytes = 1000;
    for (const outcome_case &c : cases) {
        SCOPED_TRACE(c.what);
        hpack_encoder client_encoder, server_encoder;
        std::string server = settings_frame() + response(server_encoder, 1, c.head, c.data, c.data_flags) + c.after;
        h2_connection_carving carved = carve(client_side(client_encoder, c.method), server);
        const h2_stream_record *s = stream_of(carved.server, 1);
        ASSERT_TRUE(s);
        EXPECT_STREQ(h2_stream_outcome_name(s->outcome), c.outcome);
        EXPECT_EQ(s->length_mismatch, c.length_mismatch);
        EXPECT_EQ(s->method, c.method);
        uint64_t body_len = 0;
        for (const carved_object &o : s->objects)
            if (std::string(o.role) == "body") body_len = o.file.len;
        EXPECT_EQ(body_len, c.data.size());
    }
    EXPECT_EQ(object("server", 1, "-BODY-DECODED").size(), 1000u);
}

TEST_F(h2_carving_test, after_a_gap_in_a_header_block_bodies_are_still_carved) {
    hpack_encoder client_encoder, server_encoder;
    std::string head_1 = settings_frame() + response(server_encoder, 1, {{":status", "200"}}, "one", end_stream);
    std::string rest = response(server_encoder, 3, {{":status", "200"}, {"x-after", "gap"}}, "three", end_stream);
    server_holes = {byte_span{head_1.size() + h2_frame_header_bytes, 2}};
    h2_connection_carving c = carve(client_side(client_encoder, "GET", 2), head_1 + rest);
    EXPECT_TRUE(c.server.hpack_desync);
    EXPECT_FALSE(c.client.hpack_desync);
    const h2_stream_record *after = stream_of(c.server, 3);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->headers_unknown);
    EXPECT_EQ(after->path, "/s3");  // the client's table is whole
    EXPECT_EQ(object("server", 3, "-BODY"), "three");
    EXPECT_EQ(object("server", 3, ""), "");  // no head could be decoded
}

TEST_F(h2_carving_test, a_push_promise_gives_the_pushed_streams_request) {
    hpack_encoder client_encoder, server_encoder;
    std::string server = settings_frame() +
                         h2_frame(h2_frame_type::push_promise, end_headers, 1,
                                  be32_text(2) + server_encoder.block(get_request("/pushed.css"))) +
                         response(server_encoder, 1, {{":status", "200"}}, "page", end_stream) +
                         response(server_encoder, 2, {{":status", "200"}}, "css", end_stream);
    h2_connection_carving c = carve(client_side(client_encoder, "GET"), server);
    const h2_stream_record *pushed = stream_of(c.server, 2);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->promised_by, 1u);
    EXPECT_EQ(pushed->path, "/pushed.css");
    EXPECT_EQ(object("server", 2, "-BODY"), "css");
    EXPECT_NE(object("server", 2, "-PROMISE").find(":path: /pushed.css\r\n"), std::string::npos);
}

// The facts a record gives of a stream, as one text to compare.
std::string stream_facts(const h2_stream_record &s) {
    return std::to_string(s.id) + " " + s.method + " " + s.path + " " + std::to_string(s.status) + " " +
           h2_stream_outcome_name(s.outcome) + " " + (s.reset_by ? s.reset_by : "-") + " " +
           std::to_string(s.body_bytes) + " " + std::to_string(s.objects.size()) +
           (s.headers_unknown ? " unknown" : "");
}

struct handing_on_case {
    const char *what;
    std::string client, server;
    bool alpn;
};

// Each stream handed on as it finishes is the stream the carving kept,
// whatever order the responses come in, in the order of the ids.
TEST_F(h2_carving_test, streams_handed_on_as_they_finish_are_those_kept) {
    hpack_encoder c1, s1, c2, s2, c3, s3;
    std::string reversed = settings_frame();
    for (uint32_t id : {5u, 3u, 1u})
        reversed += response(s1, id, {{":status", "200"}}, "r" + std::to_string(id), end_stream);
    // Reset by the client once both halves ended: the reset is still on the record.
    std::string late_reset_client = client_side(c3, "GET", 2) + h2_frame(h2_frame_type::rst_stream, 0, 1, be32_text(8));
    std::string late_reset_server = settings_frame() + response(s3, 1, {{":status", "200"}}, "a", end_stream) +
                                    response(s3, 3, {{":status", "204"}}, "", end_stream);
    const handing_on_case cases[] = {
        {"nginx, three streams at once", read_file(test_data("h2/h2tls-stream0.client")),
         read_file(test_data("h2/h2tls-stream0.server")), true},
        {"nginx, reset after the response", read_file(test_data("h2/h2tls-stream1.client")),
         read_file(test_data("h2/h2tls-stream1.server")), true},
        {"responses in reverse order", client_side(c2, "GET", 3), reversed, false},
        {"a reset after both ends", late_reset_client, late_reset_server, false},
    };
    for (const handing_on_case &c : cases) {
        h2_connection_carving kept = carve(c.client, c.server, c.alpn);
        for (bool server_side : {false, true}) {
            std::vector<h2_stream_record> handed;
            h2_carving carving = carve_handing_on(c.client, c.server, server_side, &handed, c.alpn);
            const h2_carving &whole = server_side ? kept.server : kept.client;
            EXPECT_TRUE(carving.streams.empty()) << c.what;
            EXPECT_EQ(carving.streams_handed_on, handed.size()) << c.what;
            EXPECT_EQ(carving.frames, whole.frames) << c.what;
            ASSERT_EQ(handed.size(), whole.streams.size()) << c.what << " server " << server_side;
            for (size_t i = 0; i < handed.size(); i++)
                EXPECT_EQ(stream_facts(handed[i]), stream_facts(whole.streams[i]))
                    << c.what << " server " << server_side;
        }
    }
}

// Streams open at once are what a direction holds: a connection of more
// streams than may be held, each answered in turn, loses none; one whose
// streams all stay open in both directions drops those past the bound,
// and says why.
TEST_F(h2_carving_test, only_streams_open_at_once_count_against_the_bound) {
    const uint32_t streams = uint32_t(h2_max_streams_kept) + 10;
    for (bool ended : {true, false}) {
        hpack_encoder client_encoder, server_encoder;
        std::string client = client_preface() + settings_frame(), server = settings_frame();
        const uint8_t flags = end_headers | (ended ? end_stream : 0);
        for (uint32_t id = 1; id < 2 * streams; id += 2) {
            client += h2_frame(h2_frame_type::headers, flags, id, client_encoder.block(get_request("/")));
            server += h2_frame(h2_frame_type::headers, flags, id, server_encoder.block({{":status", "204"}}));
        }
        std::vector<h2_stream_record> handed;
        h2_carving carving = carve_handing_on(client, server, false, &handed);
        EXPECT_EQ(carving.streams_not_kept, ended ? 0u : 10u) << ended;
        EXPECT_EQ(handed.size(), ended ? streams : h2_max_streams_kept) << ended;
        EXPECT_STREQ(h2_stream_drop_name(carving.not_kept_reason), "open_streams_bound");
        ASSERT_FALSE(handed.empty());
        EXPECT_EQ(handed.back().outcome, ended ? h2_stream_outcome::complete : h2_stream_outcome::truncated);
        EXPECT_EQ(handed.back().status, 204);
    }
}

TEST(h2_head_text, lines_cannot_be_forged_by_a_value) {
    h2_header_block block;
    block.fields.fields = {{"x-a", "one\r\nx-forged: yes"}, {"x-b\\", std::string("nul\0", 4)}};
    EXPECT_EQ(head_text(block), "x-a: one\\x0d\\x0ax-forged: yes\r\nx-b\\x5c: nul\\x00\r\n");
}

// Named relative to the run's directory, opened at the start and renamed
// since, in the directory itself and in a fan-out subdirectory.
TEST(h2_stale_objects, only_names_of_http2_objects_go_and_only_beside_an_http2_file) {
    for (const std::string subdirectory : {"", "0a/"}) {
        SCOPED_TRACE(subdirectory);
        scratch_dir top;
        if (!subdirectory.empty()) {
            ASSERT_EQ(mkdir(top.file("0a").c_str(), 0777), 0);
        }
        auto file = [&](const std::string &name) { return top.file(subdirectory + name); };
        ASSERT_TRUE(write_file(file("flow"), client_preface() + settings_frame()));
        const char *removed[] = {"flow-H2-1",          "flow-H2-13-BODY", "flow-H2-2-PROMISE", "flow-H2-7-BODY-DECODED",
                                 "flow-H2-9-TRAILERS", "flow-H2-3"};
        const char *kept[] = {"flow-H2-x", "flowc1-H2-1", "flow-TLS-H2-1", "flow-HTTP-1", "flow-H2-1-OTHER"};
        for (const char *name : removed) ASSERT_TRUE(write_file(file(name), "old"));
        for (const char *name : kept) ASSERT_TRUE(write_file(file(name), "keep"));
        ASSERT_EQ(unlink(file("flow-H2-3").c_str()), 0);
        ASSERT_EQ(symlink(file("victim").c_str(), file("flow-H2-3").c_str()), 0);
        ASSERT_TRUE(write_file(file("victim"), "victim"));
        ASSERT_TRUE(write_file(file("plain"), "GET / HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(write_file(file("plain-H2-1"), "not listed"));

        output_directory directory;
        std::string error;
        ASSERT_TRUE(directory.open(top.path(), false, &error)) << error;
        const std::string moved = top.path() + "-moved";
        ASSERT_EQ(rename(top.path().c_str(), moved.c_str()), 0);
        remove_stale_h2_objects(directory, path_in_directory(top.path(), subdirectory + "plain"));
        remove_stale_h2_objects(directory, path_in_directory(top.path(), subdirectory + "flow"));
        ASSERT_EQ(rename(moved.c_str(), top.path().c_str()), 0);
        EXPECT_TRUE(file_exists(file("plain-H2-1")));
        for (const char *name : removed) EXPECT_FALSE(file_exists(file(name))) << name;
        for (const char *name : kept) EXPECT_TRUE(file_exists(file(name))) << name;
        EXPECT_EQ(read_file(file("victim")), "victim");
    }
}

}  // namespace
