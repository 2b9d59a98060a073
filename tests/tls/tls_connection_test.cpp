// Decrypting one direction of a TLS 1.3 connection built here record by
// record with known secrets: the plaintext and facts of a whole
// connection, a KeyUpdate, and what a cut, a flipped byte or a lost
// stretch costs (the records it touches, never a wrong byte).
#include "tls/tls_connection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tls/tls_key_schedule.h"
#include "tls/tls_test_records.h"

namespace {

const uint16_t suite_id = 0x1301;  // TLS_AES_128_GCM_SHA256

class string_sink : public plaintext_sink {
public:
    bool write(byte_view bytes) override {
        text.append(reinterpret_cast<const char *>(bytes.data), bytes.len);
        return true;
    }
    uint64_t skip(uint64_t at_least) override {
        text.append(size_t(at_least), '\0');
        holes++;
        return at_least;
    }
    std::string text;
    unsigned holes = 0;
};

tls_bytes secret_of(uint8_t fill) { return tls_bytes(32, fill); }

std::string hex(const tls_bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

void append_record(tls_bytes &stream, uint8_t type, const tls_bytes &body) { add_test_record(stream, type, body); }

tls_bytes handshake_message(uint8_t type, const tls_bytes &body) {
    tls_bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// A ClientHello offers TLS 1.3 (and 0-RTT when early); a ServerHello
// chooses it.
tls_bytes hello_body(bool server, const tls_bytes &random, bool early = false) {
    tls_bytes body = {3, 3};
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(0);  // session_id
    if (server) {
        body.insert(body.end(), {uint8_t(suite_id >> 8), uint8_t(suite_id), 0});
        body.insert(body.end(), {0, 6, 0, 43, 0, 2, 3, 4});  // supported_versions: TLS 1.3
    } else {
        body.insert(body.end(), {0, 2, uint8_t(suite_id >> 8), uint8_t(suite_id), 1, 0});
        body.insert(body.end(), {0, uint8_t(early ? 11 : 7), 0, 43, 0, 3, 2, 3, 4});
        if (early) body.insert(body.end(), {0, 42, 0, 0});  // early_data
    }
    return body;
}

// One direction's protected records, sealed in order under a secret that
// KeyUpdate may replace.
struct sealer {
    const tls_cipher_suite &suite = *find_cipher_suite(suite_id);
    record_keys keys;
    tls_bytes secret;
    uint64_t seq = 0;

    void start(const tls_bytes &new_secret) {
        secret = new_secret;
        tls13_record_keys(suite, byte_view{secret.data(), secret.size()}, &keys);
        seq = 0;
    }
    void update() {
        tls_bytes next;
        tls13_next_traffic_secret(suite.hash, byte_view{secret.data(), secret.size()}, &next);
        start(next);
    }
    void add(tls_bytes &stream, uint8_t inner_type, tls_bytes content) {
        content.push_back(inner_type);
        content.insert(content.end(), 3, 0);  // padding
        record_header h{23, 0x0303, 0};
        append_record(stream, 23, sealing::seal(suite, true, false, keys, h, seq++, content));
    }
};

tls_bytes text(const std::string &s) { return tls_bytes(s.begin(), s.end()); }

// A client that asks and a server that answers in several records, with
// a KeyUpdate between the server's second and third.
struct connection_fixture {
    tls_bytes client, server;
    tls_key_store keys;
    std::string server_plaintext;
    std::vector<size_t> server_record_offsets;  // of its application records
    std::vector<std::string> server_chunks;     // what each of them holds

    enum class early { none, accepted, rejected };

    // With early data, the client sends its request as 0-RTT data first.
    explicit connection_fixture(early with = early::none) {
        const tls_bytes client_random(32, 0xc1), server_random(32, 0x5e);
        append_record(client, 22, handshake_message(1, hello_body(false, client_random, with != early::none)));
        append_record(server, 22, handshake_message(2, hello_body(true, server_random)));
        append_record(server, 20, {1});  // compatibility ChangeCipherSpec
        sealer s, c;
        if (with != early::none) {
            c.start(secret_of(0x55));
            c.add(client, 23, text("early request"));
            if (with == early::accepted) c.add(client, 22, handshake_message(5, {}));  // EndOfEarlyData
        }
        s.start(secret_of(0x11));
        s.add(server, 22,
              handshake_message(8, with == early::accepted ? tls_bytes{0, 4, 0, 42, 0, 0} : tls_bytes{0, 0}));
        s.add(server, 22, handshake_message(20, tls_bytes(32, 0xf1)));
        s.start(secret_of(0x22));
        for (int i = 0; i < 5; i++) {
            if (i == 2) {
                s.add(server, 22, handshake_message(24, {0}));  // KeyUpdate, update_not_requested
                s.update();
            }
            std::string chunk = "response part " + std::to_string(i) + std::string(200 + 50 * i, 'a' + i);
            server_record_offsets.push_back(server.size());
            s.add(server, 23, text(chunk));
            server_plaintext += chunk;
            server_chunks.push_back(chunk);
        }
        c.start(secret_of(0x33));
        c.add(client, 22, handshake_message(20, tls_bytes(32, 0xf2)));
        c.start(secret_of(0x44));
        c.add(client, 23, text("GET / HTTP/1.1\r\n\r\n"));
        const std::string random_hex = hex(client_random);
        std::string log = "SERVER_HANDSHAKE_TRAFFIC_SECRET " + random_hex + " " + hex(secret_of(0x11)) + "\n" +
                          "SERVER_TRAFFIC_SECRET_0 " + random_hex + " " + hex(secret_of(0x22)) + "\n" +
                          "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random_hex + " " + hex(secret_of(0x33)) + "\n" +
                          "CLIENT_TRAFFIC_SECRET_0 " + random_hex + " " + hex(secret_of(0x44)) + "\n" +
                          "CLIENT_EARLY_TRAFFIC_SECRET " + random_hex + " " + hex(secret_of(0x55)) + "\n";
        std::vector<std::string> messages;
        keys.add_text(log, "test", &messages);
    }
};

tls_stream stream_of(const tls_bytes &b, const std::vector<byte_span> *holes = nullptr) {
    return test_stream(b, holes);
}

TEST(decrypt_tls_direction, both_directions_of_a_whole_connection) {
    connection_fixture f;
    string_sink server_out, client_out;
    tls_connection_facts server =
        decrypt_tls_direction(stream_of(f.server), stream_of(f.client), &f.keys, &server_out, nullptr);
    EXPECT_EQ(server_out.text, f.server_plaintext);
    EXPECT_FALSE(server.direction.from_client);
    EXPECT_TRUE(server.direction.keys_found);
    EXPECT_EQ(server.direction.not_decrypted, tls_undecrypted::none);
    EXPECT_EQ(server.direction.key_updates, 1u);
    EXPECT_EQ(server.direction.records_failed, 0u);
    EXPECT_EQ(server.handshake.version, 0x0304);
    EXPECT_EQ(server.handshake.cipher_suite, suite_id);
    tls_connection_facts client =
        decrypt_tls_direction(stream_of(f.client), stream_of(f.server), &f.keys, &client_out, nullptr);
    EXPECT_EQ(client_out.text, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.direction.from_client);
    // Both directions name the ClientHello's random, which keys come under.
    tls_client_random random;
    random.fill(0xc1);
    EXPECT_EQ(server.handshake.client_random, random);
    EXPECT_EQ(client.handshake.client_random, random);
}

// Early data the server took is the start of the client's stream; early
// data it rejected was never processed, and goes to the early sink alone.
TEST(decrypt_tls_direction, early_data_accepted_or_rejected) {
    struct {
        connection_fixture::early with;
        tls_early_data status;
        const char *stream, *early;
    } cases[] = {
        {connection_fixture::early::accepted, tls_early_data::accepted, "early requestGET / HTTP/1.1\r\n\r\n", ""},
        {connection_fixture::early::rejected, tls_early_data::rejected, "GET / HTTP/1.1\r\n\r\n", "early request"},
    };
    for (auto &c : cases) {
        connection_fixture f(c.with);
        string_sink app, early;
        tls_connection_facts facts =
            decrypt_tls_direction(stream_of(f.client), stream_of(f.server), &f.keys, &app, &early);
        EXPECT_EQ(facts.handshake.early_data, c.status);
        EXPECT_EQ(app.text, c.stream);
        EXPECT_EQ(early.text, c.early);
        EXPECT_EQ(facts.direction.early_data_bytes, 13u);
        EXPECT_EQ(facts.direction.records_failed, 0u);
    }
}

TEST(decrypt_tls_direction, without_keys_or_the_other_direction_nothing_is_written) {
    connection_fixture f;
    tls_key_store empty;
    empty.add_text("# nothing\n", "test", nullptr);
    struct {
        const tls_key_store *keys;
        bool with_peer;
        tls_undecrypted reason;
    } cases[] = {{nullptr, true, tls_undecrypted::no_key_log},
                 {&empty, true, tls_undecrypted::keys_missing},
                 {&f.keys, false, tls_undecrypted::other_direction_missing}};
    for (auto &c : cases) {
        string_sink out;
        tls_bytes none;
        tls_connection_facts facts =
            decrypt_tls_direction(stream_of(f.server), stream_of(c.with_peer ? f.client : none), c.keys, &out, nullptr);
        EXPECT_EQ(facts.direction.not_decrypted, c.reason);
        EXPECT_TRUE(out.text.empty()) << tls_undecrypted_name(c.reason);
    }
}

// Whatever the length the capture kept, what is written is the start of
// the plaintext, whole records only.
TEST(decrypt_tls_direction, cut_at_every_length_writes_a_prefix) {
    connection_fixture f;
    for (size_t cut = 0; cut <= f.server.size(); cut++) {
        tls_bytes cut_server(f.server.begin(), f.server.begin() + long(cut));
        string_sink out;
        decrypt_tls_direction(stream_of(cut_server), stream_of(f.client), &f.keys, &out, nullptr);
        ASSERT_EQ(f.server_plaintext.compare(0, out.text.size(), out.text), 0) << "cut at " << cut;
    }
}

// A flipped byte costs its record, which is never written: a hole of its
// size keeps the rest at its place.
TEST(decrypt_tls_direction, a_flipped_byte_costs_only_its_record) {
    connection_fixture f;
    for (size_t record = 0; record < f.server_record_offsets.size(); record++) {
        const size_t at = f.server_record_offsets[record];
        for (size_t offset : {size_t(5), size_t(40)}) {
            tls_bytes damaged = f.server;
            damaged[at + offset] ^= 0x80;
            string_sink out;
            tls_connection_facts facts =
                decrypt_tls_direction(stream_of(damaged), stream_of(f.client), &f.keys, &out, nullptr);
            EXPECT_EQ(facts.direction.records_failed, 1u) << record;
            ASSERT_EQ(facts.direction.gaps.size(), 1u);
            EXPECT_EQ(facts.direction.gaps[0].cause, tls_gap_cause::authentication_failed);
            const tls_gap &gap = facts.direction.gaps[0];
            const size_t hole_at = size_t(gap.plaintext_offset), hole = size_t(gap.plaintext_hole);
            const std::string &lost = f.server_chunks[record];
            EXPECT_EQ(out.text.substr(0, hole_at), f.server_plaintext.substr(0, hole_at));
            EXPECT_EQ(out.text.substr(hole_at, hole), std::string(hole, '\0'));
            EXPECT_EQ(out.text.substr(hole_at + hole), f.server_plaintext.substr(hole_at + lost.size()));
        }
    }
}

// Bytes the capture lost (a hole in the flow file) cost the records they
// touch; the walk finds the next record and its sequence number.
TEST(decrypt_tls_direction, lost_bytes_cost_only_the_records_they_touch) {
    connection_fixture f;
    const size_t first = f.server_record_offsets[0], third = f.server_record_offsets[3];
    struct {
        size_t from, len;
        uint64_t records_lost;
    } cases[] = {
        {first + 10, 20, 1},                     // inside one record
        {first + 3, third - first, 0},           // from a header across three records and a KeyUpdate's
        {f.server_record_offsets[3] - 2, 4, 2},  // the end of one record and the next's header
    };
    for (auto &c : cases) {
        tls_bytes lost = f.server;
        std::fill(lost.begin() + long(c.from), lost.begin() + long(c.from + c.len), 0);
        std::vector<byte_span> holes = {byte_span{c.from, c.len}};
        string_sink out;
        tls_connection_facts facts =
            decrypt_tls_direction(stream_of(lost, &holes), stream_of(f.client), &f.keys, &out, nullptr);
        ASSERT_EQ(facts.direction.gaps.size(), 1u) << c.from;
        const tls_gap &gap = facts.direction.gaps[0];
        EXPECT_EQ(gap.cause, tls_gap_cause::lost_segments);
        EXPECT_TRUE(gap.resynchronised);
        // Across a KeyUpdate the count starts again under the next keys: unknown.
        EXPECT_EQ(gap.records_lost, c.records_lost) << c.from;
        // Everything after the hole is the end of the plaintext.
        const std::string after = out.text.substr(size_t(gap.plaintext_offset + gap.plaintext_hole));
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(f.server_plaintext.compare(f.server_plaintext.size() - after.size(), after.size(), after), 0);
        EXPECT_EQ(
            out.text.compare(0, size_t(gap.plaintext_offset), f.server_plaintext, 0, size_t(gap.plaintext_offset)), 0);
    }
}

TEST(decrypt_tls_direction, what_it_cannot_decrypt_it_names) {
    connection_fixture f;
    struct {
        size_t version_at;  // where in the ServerHello's record the value goes
        uint8_t first, second;
        tls_undecrypted reason;
    } cases[] = {
        {5 + 4 + 2 + 32 + 1, 0x13, 0x99, tls_undecrypted::cipher_suite_not_supported},  // an unknown suite
    };
    for (auto &c : cases) {
        tls_bytes server = f.server;
        server[c.version_at] = c.first;
        server[c.version_at + 1] = c.second;
        string_sink out;
        tls_connection_facts facts =
            decrypt_tls_direction(stream_of(server), stream_of(f.client), &f.keys, &out, nullptr);
        EXPECT_EQ(facts.direction.not_decrypted, c.reason);
        EXPECT_TRUE(out.text.empty());
    }
}

// Secrets of the right length that open none of the application records
// (a key log edited, or another capture's) are named as wrong, whichever
// of the direction's secrets is off; the right ones open everything.
TEST(decrypt_tls_direction, secrets_that_open_no_application_record_are_named_wrong) {
    connection_fixture f;
    const std::string random_hex = hex(tls_bytes(32, 0xc1));
    const struct {
        uint8_t handshake_fill, traffic_fill;
        const char *reason;
    } cases[] = {
        {0x99, 0x22, "keys_wrong"}, {0x11, 0x99, "keys_wrong"}, {0x99, 0x99, "keys_wrong"}, {0x11, 0x22, nullptr}};
    for (const auto &c : cases) {
        tls_key_store keys;
        std::vector<std::string> messages;
        keys.add_text("SERVER_HANDSHAKE_TRAFFIC_SECRET " + random_hex + " " + hex(secret_of(c.handshake_fill)) +
                          "\nSERVER_TRAFFIC_SECRET_0 " + random_hex + " " + hex(secret_of(c.traffic_fill)) + "\n",
                      "test", &messages);
        string_sink out;
        tls_connection_facts facts =
            decrypt_tls_direction(stream_of(f.server), stream_of(f.client), &keys, &out, nullptr);
        const tls_direction_facts &d = facts.direction;
        EXPECT_TRUE(d.keys_found);
        EXPECT_EQ(std::string(tls_undecrypted_name(d.not_decrypted)), c.reason ? c.reason : "") << int(c.traffic_fill);
        if (c.reason) {
            EXPECT_GT(d.records_failed, 0u);
            EXPECT_EQ(d.plaintext_bytes, 0u);
            EXPECT_EQ(out.text.find_first_not_of('\0'), std::string::npos);
        } else {
            EXPECT_EQ(out.text, f.server_plaintext);
        }
    }
}

// The hellos one byte per record, as a hostile or odd peer may send them:
// the messages are joined across the records.
TEST(decrypt_tls_direction, hellos_split_over_many_records) {
    connection_fixture f;
    auto split = [](const tls_bytes &stream) {
        tls_bytes out;
        const size_t first_len = size_t(stream[3]) << 8 | stream[4];
        for (size_t i = 0; i < first_len; i++) append_record(out, 22, {stream[5 + i]});
        out.insert(out.end(), stream.begin() + long(5 + first_len), stream.end());
        return out;
    };
    const tls_bytes client = split(f.client), server = split(f.server);
    string_sink out;
    tls_connection_facts facts = decrypt_tls_direction(stream_of(server), stream_of(client), &f.keys, &out, nullptr);
    EXPECT_EQ(out.text, f.server_plaintext);
    EXPECT_EQ(facts.handshake.cipher_suite, suite_id);
}

// Lengths no peer sends: a record longer than TLS allows is no record (the
// walk looks for the next), a handshake message of 16 MiB is not buffered.
TEST(decrypt_tls_direction, absurd_lengths) {
    connection_fixture f;
    tls_bytes long_record = f.server;
    const size_t at = f.server_record_offsets[1];
    long_record[at + 3] = 0xff;
    long_record[at + 4] = 0xff;
    string_sink out;
    tls_connection_facts facts =
        decrypt_tls_direction(stream_of(long_record), stream_of(f.client), &f.keys, &out, nullptr);
    ASSERT_EQ(facts.direction.gaps.size(), 1u);
    EXPECT_TRUE(facts.direction.gaps[0].resynchronised);
    EXPECT_EQ(out.text.substr(0, f.server_chunks[0].size()), f.server_chunks[0]);

    tls_bytes huge_hello;
    tls_bytes message = {2, 0xff, 0xff, 0xff};
    for (int i = 0; i < 400; i++) {
        append_record(huge_hello, 22, message);
        message.assign(16000, 0x41);
    }
    string_sink none;
    facts = decrypt_tls_direction(stream_of(huge_hello), stream_of(f.client), &f.keys, &none, nullptr);
    EXPECT_EQ(facts.direction.not_decrypted, tls_undecrypted::handshake_message_too_long);
    EXPECT_FALSE(facts.handshake.server_hello_seen);
    EXPECT_TRUE(none.text.empty());
}

TEST(starts_like_tls, first_bytes) {
    const tls_bytes client_hello = {22, 3, 1, 0, 10, 1, 0, 0, 6};
    const tls_bytes server_hello = {22, 3, 3, 0, 10, 2, 0, 0, 6};
    const tls_bytes http = {'G', 'E', 'T', ' ', '/', ' '};
    const tls_bytes alert = {21, 3, 3, 0, 2, 2};
    EXPECT_TRUE(starts_like_tls(byte_view{client_hello.data(), client_hello.size()}));
    EXPECT_TRUE(starts_like_tls(byte_view{server_hello.data(), server_hello.size()}));
    EXPECT_FALSE(starts_like_tls(byte_view{http.data(), http.size()}));
    EXPECT_FALSE(starts_like_tls(byte_view{alert.data(), alert.size()}));
    EXPECT_FALSE(starts_like_tls(byte_view{client_hello.data(), 5}));
}

// The records give these names; a reader tells the reasons apart by them.
TEST(tls_reason_names, every_reason_has_a_name_of_its_own) {
    std::set<std::string> names;
    for (unsigned value = 0; value <= unsigned(tls_undecrypted::no_handshake); value++) {
        const std::string name = tls_undecrypted_name(tls_undecrypted(value));
        EXPECT_EQ(value == 0, name.empty()) << value;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_STREQ("keys_missing", tls_undecrypted_name(tls_undecrypted::keys_missing));
    EXPECT_STREQ("resynchronisation_budget_spent",
                 tls_undecrypted_name(tls_undecrypted::resynchronisation_budget_spent));
    names.clear();
    for (unsigned value = 0; value <= unsigned(tls_gap_cause::cut_at_end); value++)
        EXPECT_TRUE(names.insert(tls_gap_cause_name(tls_gap_cause(value))).second) << value;
    EXPECT_EQ(names, (std::set<std::string>{"lost_segments", "authentication_failed", "cut_at_end"}));
}

}  // namespace
