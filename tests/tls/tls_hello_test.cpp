// The record header, the handshake framer and the hellos, against every
// hello of the real captures as tshark reads them, hellos cut at every
// length, and hand-made faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tls/tls_hello.h"
#include "tls_samples.h"

namespace {

byte_view view_of(const std::vector<uint8_t> &bytes) { return byte_view{bytes.data(), bytes.size()}; }
byte_view view_of(const std::string &bytes) {
    return byte_view{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
}

std::vector<uint16_t> extension_types(const std::vector<tls_extension> &extensions) {
    std::vector<uint16_t> types;
    for (const tls_extension &extension : extensions) types.push_back(extension.type);
    return types;
}

void expect_client_hello_as_tshark_reads_it(const tls_sample &sample, const tls_client_hello &hello) {
    EXPECT_EQ(sample.field("tls.handshake.version"), std::to_string(hello.legacy_version));
    EXPECT_EQ(sample.field("tls.handshake.random"), hex_text(hello.random.data(), 32));
    EXPECT_EQ(sample.field("tls.handshake.session_id"), hex_text(hello.session_id.data(), hello.session_id.size()));
    EXPECT_EQ(sample.field("tls.handshake.ciphersuite"), joined(hello.cipher_suites));
    EXPECT_EQ(sample.field("tls.handshake.comp_method"), joined(hello.compression_methods));
    EXPECT_EQ(sample.field("tls.handshake.extension.type"), joined(extension_types(hello.extensions)));
    EXPECT_EQ(sample.field("tls.handshake.extensions_server_name"), hello.server_name.value_or(""));
    EXPECT_EQ(sample.field("tls.handshake.extensions_alpn_str"), joined_text(hello.alpn));
    EXPECT_EQ(sample.field("tls.handshake.extensions.supported_version"), joined(hello.supported_versions));
    EXPECT_EQ(sample.field("tls.handshake.extensions_supported_group"), joined(hello.supported_groups));
    EXPECT_EQ(sample.field("tls.handshake.extensions_ec_point_format"), joined(hello.ec_point_formats));
    EXPECT_EQ(sample.field("tls.handshake.sig_hash_alg"), joined(hello.signature_algorithms));
    EXPECT_EQ(sample.field("tls.handshake.extensions_key_share_group"), joined(hello.key_share_groups));
    EXPECT_EQ(sample.field("tls.extension.psk_ke_mode"), joined(hello.psk_key_exchange_modes));
}

// tshark's fields for a ServerHello's frame also hold the messages after
// it (a ServerKeyExchange's signature algorithm), so only the hello's own
// fields are compared.
void expect_server_hello_as_tshark_reads_it(const tls_sample &sample, const tls_server_hello &hello) {
    EXPECT_EQ(sample.field("tls.handshake.version"), std::to_string(hello.legacy_version));
    EXPECT_EQ(sample.field("tls.handshake.random"), hex_text(hello.random.data(), 32));
    EXPECT_EQ(sample.field("tls.handshake.session_id"), hex_text(hello.session_id.data(), hello.session_id.size()));
    EXPECT_EQ(sample.field("tls.handshake.ciphersuite"), std::to_string(hello.cipher_suite));
    EXPECT_EQ(sample.field("tls.handshake.comp_method"), std::to_string(hello.compression_method));
    EXPECT_EQ(sample.field("tls.handshake.extension.type"), joined(extension_types(hello.extensions)));
    EXPECT_EQ(sample.field("tls.handshake.extensions_alpn_str"), hello.alpn.value_or(""));
    EXPECT_EQ(sample.field("tls.handshake.extensions.supported_version"),
              hello.selected_version ? std::to_string(*hello.selected_version) : "");
    // tshark names the group of a HelloRetryRequest in a field of its own.
    if (!hello.hello_retry_request) {
        EXPECT_EQ(sample.field("tls.handshake.extensions_key_share_group"),
                  hello.key_share_group ? std::to_string(*hello.key_share_group) : "");
    }
}

TEST(tls_hellos, every_hello_of_the_captures_reads_as_tshark_reads_it) {
    std::vector<tls_sample> samples = tls_samples();
    ASSERT_EQ(68u, samples.size());
    for (const tls_sample &sample : samples) {
        SCOPED_TRACE(sample.file);
        tls_handshake_message message;
        size_t consumed = 0;
        ASSERT_EQ(tls_parse_error::none, next_tls_handshake_message(sample.bytes(), &message, &consumed));
        EXPECT_EQ(sample.message.size(), consumed);
        if (sample.from_client()) {
            ASSERT_EQ(tls_handshake_type::client_hello, message.type);
            tls_client_hello hello;
            ASSERT_EQ(tls_parse_error::none, parse_tls_client_hello(message.body, &hello));
            expect_client_hello_as_tshark_reads_it(sample, hello);
        } else {
            ASSERT_EQ(tls_handshake_type::server_hello, message.type);
            tls_server_hello hello;
            ASSERT_EQ(tls_parse_error::none, parse_tls_server_hello(message.body, &hello));
            expect_server_hello_as_tshark_reads_it(sample, hello);
        }
    }
}

tls_client_hello client_hello_of(const std::string &file) {
    tls_client_hello hello;
    EXPECT_EQ(tls_parse_error::none, parse_tls_client_hello(tls_sample_named(file).body(), &hello)) << file;
    return hello;
}
tls_server_hello server_hello_of(const std::string &file) {
    tls_server_hello hello;
    EXPECT_EQ(tls_parse_error::none, parse_tls_server_hello(tls_sample_named(file).body(), &hello)) << file;
    return hello;
}

// The second connection on port 4431: the client's share is X25519, the
// server wants P-256 and asks again.
TEST(tls_hellos, hello_retry_request) {
    tls_server_hello retry = server_hello_of("variants-s0-server-0.hs");
    EXPECT_TRUE(retry.hello_retry_request);
    EXPECT_EQ(23, retry.key_share_group.value_or(0));
    EXPECT_EQ(tls_version::tls_1_3, tls_negotiated_version(retry));
    tls_server_hello second = server_hello_of("variants-s0-server-1.hs");
    EXPECT_FALSE(second.hello_retry_request);
    EXPECT_EQ(23, second.key_share_group.value_or(0));
    EXPECT_EQ(std::vector<uint16_t>{29}, client_hello_of("variants-s0-client-0.hs").key_share_groups);
    tls_client_hello again = client_hello_of("variants-s0-client-1.hs");
    EXPECT_EQ(std::vector<uint16_t>{23}, again.key_share_groups);
    EXPECT_EQ(client_hello_of("variants-s0-client-0.hs").random, again.random);
}

TEST(tls_hellos, what_the_decryptor_asks_of_real_sessions) {
    struct session_case {
        std::string stream;  // "capture-sN"
        uint16_t version;
        tls12_resumption resumption;
        bool extended_master_secret;
        bool encrypt_then_mac;
    };
    const tls12_resumption fresh = tls12_resumption::new_session;
    const tls12_resumption resumed = tls12_resumption::resumed;
    const session_case cases[] = {
        {"tls12-s0", tls_version::tls_1_2, fresh, true, false},     // AES128-GCM
        {"tls12-s3", tls_version::tls_1_2, fresh, true, true},      // CBC with encrypt-then-MAC
        {"tls13-s0", tls_version::tls_1_3, resumed, false, false},  // TLS 1.3 echoes the session_id
        {"variants-s1", tls_version::tls_1_2, fresh, true, false},  // -reconnect: the first
        {"variants-s2", tls_version::tls_1_2, resumed, true, false},
        {"variants-s6", tls_version::tls_1_2, resumed, true, false},
        {"variants-s7", tls_version::tls_1_2, fresh, true, false},    // a ticket issued
        {"variants-s8", tls_version::tls_1_2, resumed, true, false},  // and used, with a session_id
        {"variants-s10", tls_version::tls_1_3, resumed, false, false},
        {"variants-s11", tls_version::tls_1_0, fresh, true, true},
        {"variants-s12", tls_version::tls_1_1, fresh, true, true},
        {"variants-s13", tls_version::tls_1_2, fresh, true, false},     // -no_etm
        {"variants-s15", tls_version::tls_1_3, fresh, false, false},    // no session_id to echo
        {"variants-s16", tls_version::tls_1_3, resumed, false, false},  // GnuTLS
        {"variants-s17", tls_version::tls_1_2, fresh, false, false},    // GnuTLS offering 1.3, given 1.2
    };
    for (const session_case &c : cases) {
        SCOPED_TRACE(c.stream);
        tls_client_hello client = client_hello_of(c.stream + "-client-0.hs");
        tls_server_hello server = server_hello_of(c.stream + "-server-0.hs");
        EXPECT_EQ(c.version, tls_negotiated_version(server));
        EXPECT_EQ(c.resumption, tls12_resumption_of(client, server));
        EXPECT_EQ(c.extended_master_secret, tls12_uses_extended_master_secret(client, server));
        EXPECT_EQ(c.encrypt_then_mac, tls12_encrypt_then_mac_agreed(client, server));
    }
    // The PSK and 0-RTT of the TLS 1.3 resumption, SNI and the ALPN chosen.
    tls_client_hello early = client_hello_of("variants-s10-client-0.hs");
    EXPECT_TRUE(early.pre_shared_key);
    EXPECT_TRUE(early.early_data);
    EXPECT_EQ(std::vector<uint8_t>{1}, early.psk_key_exchange_modes);
    EXPECT_EQ(0, server_hello_of("variants-s10-server-0.hs").pre_shared_key_identity.value_or(9));
    EXPECT_FALSE(client_hello_of("variants-s9-client-0.hs").pre_shared_key);
    EXPECT_TRUE(client_hello_of("variants-s7-client-0.hs").session_ticket_offered);
    EXPECT_FALSE(client_hello_of("variants-s7-client-0.hs").session_ticket_sent);
    EXPECT_TRUE(client_hello_of("variants-s8-client-0.hs").session_ticket_sent);
    EXPECT_TRUE(server_hello_of("variants-s7-server-0.hs").session_ticket);
    EXPECT_EQ("h2", server_hello_of("variants-s13-server-0.hs").alpn.value_or(""));
}

TEST(tls_hellos, resumption_by_the_message_after_the_server_hello) {
    tls_client_hello client = client_hello_of("variants-s8-client-0.hs");
    tls_server_hello server = server_hello_of("variants-s8-server-0.hs");
    // A ticket sent without a session_id cannot be echoed.
    client.session_id.clear();
    server.session_id.clear();
    EXPECT_EQ(tls12_resumption::ticket_undecided, tls12_resumption_of(client, server));
    client.session_ticket_sent = false;
    EXPECT_EQ(tls12_resumption::new_session, tls12_resumption_of(client, server));
    namespace content = tls_content_type;
    namespace handshake = tls_handshake_type;
    EXPECT_TRUE(tls12_resumed_by_next_message(content::change_cipher_spec, 0));
    EXPECT_TRUE(tls12_resumed_by_next_message(content::handshake, handshake::new_session_ticket));
    EXPECT_FALSE(tls12_resumed_by_next_message(content::handshake, handshake::certificate));
    EXPECT_FALSE(tls12_resumed_by_next_message(content::handshake, handshake::server_key_exchange));
    EXPECT_FALSE(tls12_resumed_by_next_message(content::handshake, handshake::server_hello_done));
    EXPECT_FALSE(tls12_resumed_by_next_message(content::alert, handshake::new_session_ticket));
}

// Where a hello cut short is still whole: at the end of its compression
// method(s), a hello without extensions.
size_t end_of_hello_without_extensions(const tls_sample &sample) {
    byte_view body = sample.body();
    size_t pos = 2 + 32;
    pos += 1 + body.u8(pos);
    if (!sample.from_client()) return pos + 3;
    pos += 2 + body.be16(pos);
    return pos + 1 + body.u8(pos);
}

// Each cut is copied to a buffer of its own size, so that a read past it
// is a read past an allocation, which AddressSanitizer reports.
TEST(tls_hellos, cut_at_every_length) {
    for (const tls_sample &sample : tls_samples()) {
        SCOPED_TRACE(sample.file);
        size_t whole_without_extensions = end_of_hello_without_extensions(sample);
        for (size_t len = 0; len < sample.message.size(); len++) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[len + 1]);
            memcpy(cut.get(), sample.message.data(), len);
            tls_handshake_message message;
            size_t consumed = 0;
            EXPECT_EQ(tls_parse_error::incomplete,
                      next_tls_handshake_message(byte_view{cut.get(), len}, &message, &consumed));
            if (len < 4) continue;
            byte_view body{cut.get() + 4, len - 4};
            tls_parse_error error;
            if (sample.from_client()) {
                tls_client_hello hello;
                error = parse_tls_client_hello(body, &hello);
            } else {
                tls_server_hello hello;
                error = parse_tls_server_hello(body, &hello);
            }
            if (len - 4 == whole_without_extensions) EXPECT_EQ(tls_parse_error::none, error) << len;
            else EXPECT_NE(tls_parse_error::none, error) << len;
        }
    }
}

// The records that open each side of each connection (tests/data/tls/hellos/*.records).
std::vector<std::string> record_files() {
    std::vector<std::string> files;
    for (const std::string &name : list_dir(test_data("tls/hellos")))
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".records") == 0) files.push_back(name);
    return files;
}

// Every handshake record's payload, in order; the ChangeCipherSpec around
// a HelloRetryRequest is passed over.
std::vector<std::string> record_payloads(const std::string &records) {
    std::vector<std::string> payloads;
    byte_view rest = view_of(records);
    while (rest.len > 0) {
        tls_record_header header;
        EXPECT_EQ(tls_parse_error::none, read_tls_record_header(rest, &header));
        if (!rest.has(tls_record_header_bytes, header.length)) {
            ADD_FAILURE() << "record cut short";
            break;
        }
        if (header.content_type == tls_content_type::handshake)
            payloads.emplace_back(reinterpret_cast<const char *>(rest.data) + 5, header.length);
        else EXPECT_EQ(tls_content_type::change_cipher_spec, header.content_type);
        rest = rest.from(tls_record_header_bytes + header.length);
    }
    return payloads;
}

// The hellos the framer finds when the handshake bytes come in pieces of
// piece_bytes (0: the records as they were sent).
std::vector<std::string> framed_hellos(const std::vector<std::string> &payloads, size_t piece_bytes,
                                       size_t *left_over) {
    std::string all;
    for (const std::string &payload : payloads) all += payload;
    std::vector<std::string> pieces = payloads;
    if (piece_bytes) {
        pieces.clear();
        for (size_t pos = 0; pos < all.size(); pos += piece_bytes) pieces.push_back(all.substr(pos, piece_bytes));
    }
    tls_handshake_framer framer;
    std::vector<std::string> hellos;
    for (const std::string &piece : pieces) {
        framer.add(view_of(piece));
        tls_handshake_message message;
        while (framer.next(&message) == tls_parse_error::none) {
            if (message.type != tls_handshake_type::client_hello && message.type != tls_handshake_type::server_hello)
                continue;
            hellos.emplace_back(reinterpret_cast<const char *>(message.body.data) - 4, message.length + 4);
        }
    }
    *left_over = framer.pending_bytes();
    return hellos;
}

TEST(tls_handshake_framer, joins_the_records_of_real_handshakes) {
    std::vector<std::string> files = record_files();
    ASSERT_EQ(66u, files.size());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::string side = file.substr(0, file.size() - 8);  // "tls12-s0-server"
        std::vector<std::string> expected;
        for (int k = 0; file_exists(tls_sample_path(side + "-" + std::to_string(k) + ".hs")); k++)
            expected.push_back(read_file(tls_sample_path(side + "-" + std::to_string(k) + ".hs")));
        std::vector<std::string> payloads = record_payloads(read_file(tls_sample_path(file)));
        for (size_t piece_bytes : {0, 1, 3, 100, 512, 70000}) {
            size_t left_over = 1;
            EXPECT_EQ(expected, framed_hellos(payloads, piece_bytes, &left_over)) << piece_bytes;
            EXPECT_EQ(0u, left_over) << piece_bytes;
        }
    }
    // A ClientHello of 2 KB in five records of 512 bytes, and a server
    // flight whose certificate spans two.
    EXPECT_EQ(5u, record_payloads(read_file(tls_sample_path("variants-s14-client.records"))).size() - 1);
    EXPECT_EQ(2189u, read_file(tls_sample_path("variants-s14-client-0.hs")).size());
}

TEST(tls_handshake_framer, refuses_a_length_it_will_not_hold) {
    const uint8_t too_long[] = {11, 0x04, 0x00, 0x01};  // a Certificate of 256 KiB + 1
    const uint8_t largest[] = {11, 0x04, 0x00, 0x00};
    tls_handshake_message message;
    size_t consumed = 0;
    EXPECT_EQ(tls_parse_error::message_too_long,
              next_tls_handshake_message(byte_view{too_long, 4}, &message, &consumed));
    EXPECT_EQ(tls_parse_error::incomplete, next_tls_handshake_message(byte_view{largest, 4}, &message, &consumed));
    tls_handshake_framer framer;
    framer.add(byte_view{too_long, 4});
    EXPECT_EQ(tls_parse_error::message_too_long, framer.next(&message));
    framer.add(byte_view{largest, 4});
    EXPECT_EQ(tls_parse_error::message_too_long, framer.next(&message));
    // The largest allowed message is joined whole.
    std::vector<uint8_t> big(largest, largest + 4);
    big.resize(4 + tls_max_handshake_message_bytes, 0x5a);
    tls_handshake_framer joining;
    for (size_t pos = 0; pos < big.size(); pos += tls_max_record_bytes - 2048)
        joining.add(view_of(big).from(pos).first(tls_max_record_bytes - 2048));
    ASSERT_EQ(tls_parse_error::none, joining.next(&message));
    EXPECT_EQ(tls_max_handshake_message_bytes, message.length);
    EXPECT_EQ(tls_parse_error::incomplete, joining.next(&message));
}

// A hello made by hand, field by field, for the faults no real peer sends.
struct hello_parts {
    bool client = true;
    std::vector<uint8_t> session_id;
    std::vector<uint8_t> cipher_suites = {0x13, 0x01, 0x00, 0xff};  // the list's bytes
    std::vector<uint8_t> compression_methods = {0};
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extensions;
    std::vector<uint8_t> after;  // bytes after the extensions block
};

void append_be16(std::vector<uint8_t> *out, size_t value) {
    out->push_back(uint8_t(value >> 8));
    out->push_back(uint8_t(value));
}

std::vector<uint8_t> hello_body(const hello_parts &parts) {
    std::vector<uint8_t> body = {0x03, 0x03};
    body.resize(2 + 32, 0x42);
    body.push_back(uint8_t(parts.session_id.size()));
    body.insert(body.end(), parts.session_id.begin(), parts.session_id.end());
    if (parts.client) {
        append_be16(&body, parts.cipher_suites.size());
        body.insert(body.end(), parts.cipher_suites.begin(), parts.cipher_suites.end());
        body.push_back(uint8_t(parts.compression_methods.size()));
        body.insert(body.end(), parts.compression_methods.begin(), parts.compression_methods.end());
    } else {
        body.insert(body.end(), {0x13, 0x01, 0x00});
    }
    std::vector<uint8_t> block;
    for (const auto &extension : parts.extensions) {
        append_be16(&block, extension.first);
        append_be16(&block, extension.second.size());
        block.insert(block.end(), extension.second.begin(), extension.second.end());
    }
    append_be16(&body, block.size());
    body.insert(body.end(), block.begin(), block.end());
    body.insert(body.end(), parts.after.begin(), parts.after.end());
    return body;
}

struct extension_case {
    const char *what;
    uint16_t type;
    std::vector<uint8_t> body;
    tls_parse_error error;
};

void expect_extension_cases(bool client, const std::vector<extension_case> &cases) {
    for (const extension_case &c : cases) {
        hello_parts parts;
        parts.client = client;
        parts.extensions = {{c.type, c.body}};
        std::vector<uint8_t> body = hello_body(parts);
        tls_parse_error error;
        uint16_t offending;
        if (client) {
            tls_client_hello hello;
            error = parse_tls_client_hello(view_of(body), &hello);
            offending = hello.offending_extension;
        } else {
            tls_server_hello hello;
            error = parse_tls_server_hello(view_of(body), &hello);
            offending = hello.offending_extension;
        }
        EXPECT_EQ(tls_parse_error_name(c.error), std::string(tls_parse_error_name(error))) << c.what;
        if (error == tls_parse_error::malformed_extension) {
            EXPECT_EQ(c.type, offending) << c.what;
        }
    }
}

TEST(tls_hellos, extensions_that_do_not_follow_their_format) {
    namespace type = tls_extension_type;
    const tls_parse_error ok = tls_parse_error::none;
    const tls_parse_error bad = tls_parse_error::malformed_extension;
    expect_extension_cases(
        true, {
                  {"server_name", type::server_name, {0, 5, 0, 0, 2, 'h', 'i'}, ok},
                  {"server_name list longer than its body", type::server_name, {0, 6, 0, 0, 2, 'h', 'i'}, bad},
                  {"server_name of no bytes", type::server_name, {0, 3, 0, 0, 0}, bad},
                  {"server_name empty (allowed only in a server's answer)", type::server_name, {}, bad},
                  {"alpn", type::alpn, {0, 3, 2, 'h', '2'}, ok},
                  {"alpn with an empty name", type::alpn, {0, 4, 2, 'h', '2', 0}, bad},
                  {"alpn name past the list", type::alpn, {0, 3, 3, 'h', '2'}, bad},
                  {"supported_versions odd", type::supported_versions, {3, 3, 4, 3}, bad},
                  {"supported_versions empty", type::supported_versions, {0}, bad},
                  {"supported_groups odd", type::supported_groups, {0, 3, 0, 29, 0}, bad},
                  {"supported_groups with bytes after", type::supported_groups, {0, 2, 0, 29, 0}, bad},
                  {"ec_point_formats empty", type::ec_point_formats, {0}, bad},
                  {"signature_algorithms odd", type::signature_algorithms, {0, 1, 4}, bad},
                  {"key_share", type::key_share, {0, 5, 0, 29, 0, 1, 9}, ok},
                  {"key_share with no share", type::key_share, {0, 0}, ok},
                  {"key_share of an empty key", type::key_share, {0, 4, 0, 29, 0, 0}, bad},
                  {"key_share cut in its group", type::key_share, {0, 1, 0}, bad},
                  {"psk_key_exchange_modes empty", type::psk_key_exchange_modes, {0}, bad},
                  {"pre_shared_key without binders", type::pre_shared_key, {0, 7, 0, 1, 'x', 0, 0, 0, 0, 0, 0}, bad},
                  {"early_data not empty", type::early_data, {0}, bad},
                  {"extended_master_secret not empty", type::extended_master_secret, {0}, bad},
                  {"encrypt_then_mac not empty", type::encrypt_then_mac, {1}, bad},
                  {"an extension this program does not read", 0xfe0d, {1, 2, 3}, ok},
              });
    expect_extension_cases(false,
                           {
                               {"supported_versions", type::supported_versions, {3, 4}, ok},
                               {"supported_versions as a client's list", type::supported_versions, {2, 3, 4}, bad},
                               {"key_share without its key", type::key_share, {0, 29}, bad},
                               {"key_share", type::key_share, {0, 29, 0, 1, 7}, ok},
                               {"pre_shared_key of three bytes", type::pre_shared_key, {0, 0, 0}, bad},
                               {"alpn of two protocols", type::alpn, {0, 6, 2, 'h', '2', 2, 'h', '3'}, bad},
                               {"session_ticket not empty", type::session_ticket, {1}, bad},
                               {"extended_master_secret not empty", type::extended_master_secret, {1}, bad},
                           });
}

TEST(tls_hellos, framing_faults_by_name) {
    struct framing_case {
        const char *what;
        hello_parts parts;
        tls_parse_error error;
    };
    hello_parts twice;
    twice.extensions = {{23, {}}, {0xfe0d, {}}, {23, {}}};
    hello_parts trailing;
    trailing.after = {0};
    hello_parts long_session;
    long_session.session_id.assign(33, 1);
    hello_parts odd_suites;
    odd_suites.cipher_suites = {0x13, 0x01, 0x00};
    hello_parts no_suites;
    no_suites.cipher_suites.clear();
    hello_parts no_compression;
    no_compression.compression_methods.clear();
    const framing_case cases[] = {
        {"an extension twice", twice, tls_parse_error::duplicate_extension},
        {"bytes after the extensions", trailing, tls_parse_error::trailing_bytes},
        {"a session_id of 33 bytes", long_session, tls_parse_error::invalid_field},
        {"an odd cipher_suites length", odd_suites, tls_parse_error::invalid_field},
        {"no cipher suite", no_suites, tls_parse_error::invalid_field},
        {"no compression method", no_compression, tls_parse_error::invalid_field},
    };
    for (const framing_case &c : cases) {
        tls_client_hello hello;
        std::vector<uint8_t> body = hello_body(c.parts);
        EXPECT_EQ(tls_parse_error_name(c.error),
                  std::string(tls_parse_error_name(parse_tls_client_hello(view_of(body), &hello))))
            << c.what;
    }
    tls_client_hello hello;
    std::vector<uint8_t> body = hello_body(twice);
    parse_tls_client_hello(view_of(body), &hello);
    EXPECT_EQ(23, hello.offending_extension);
    // An extension's length past the block, and the block's past the message.
    body = hello_body(hello_parts{true, {}, {0x13, 0x01}, {0}, {{23, {}}}, {}});
    body.back() = 1;
    EXPECT_EQ(tls_parse_error::truncated, parse_tls_client_hello(view_of(body), &hello));
    body.back() = 0;
    body[body.size() - 5] = 5;
    EXPECT_EQ(tls_parse_error::truncated, parse_tls_client_hello(view_of(body), &hello));
}

// Thousands of empty extensions are read in one pass, and the last one
// repeated is still found.
TEST(tls_hellos, many_extensions_stay_linear) {
    hello_parts parts;
    for (uint16_t type = 1000; type < 17000; type++) parts.extensions.push_back({type, {}});
    std::vector<uint8_t> body = hello_body(parts);
    tls_client_hello hello;
    ASSERT_EQ(tls_parse_error::none, parse_tls_client_hello(view_of(body), &hello));
    EXPECT_EQ(16000u, hello.extensions.size());
    parts.extensions.push_back({16999, {}});
    body = hello_body(parts);
    EXPECT_EQ(tls_parse_error::duplicate_extension, parse_tls_client_hello(view_of(body), &hello));
}

// EncryptedExtensions is an extensions block alone: a hand-made hello's tail.
std::vector<uint8_t> encrypted_extensions_body(const hello_parts &parts) {
    std::vector<uint8_t> hello = hello_body(parts);
    size_t block_start = 2 + 32 + 1 + 2 + parts.cipher_suites.size() + 1 + parts.compression_methods.size();
    return std::vector<uint8_t>(hello.begin() + std::ptrdiff_t(block_start), hello.end());
}

TEST(parse_tls_encrypted_extensions, alpn_early_data_and_faults) {
    hello_parts parts;
    parts.extensions = {{tls_extension_type::server_name, {}},
                        {tls_extension_type::alpn, {0, 3, 2, 'h', '2'}},
                        {tls_extension_type::early_data, {}}};
    std::vector<uint8_t> body = encrypted_extensions_body(parts);
    tls_encrypted_extensions message;
    ASSERT_EQ(tls_parse_error::none, parse_tls_encrypted_extensions(view_of(body), &message));
    EXPECT_EQ("h2", message.alpn.value_or(""));
    EXPECT_TRUE(message.early_data);
    EXPECT_EQ(3u, message.extensions.size());
    for (size_t len = 0; len < body.size(); len++) {
        std::vector<uint8_t> cut(body.begin(), body.begin() + std::ptrdiff_t(len));
        EXPECT_NE(tls_parse_error::none, parse_tls_encrypted_extensions(view_of(cut), &message)) << len;
    }
    body.push_back(0);
    EXPECT_EQ(tls_parse_error::trailing_bytes, parse_tls_encrypted_extensions(view_of(body), &message));
    parts.extensions = {{tls_extension_type::early_data, {1}}};
    body = encrypted_extensions_body(parts);
    EXPECT_EQ(tls_parse_error::malformed_extension, parse_tls_encrypted_extensions(view_of(body), &message));
    EXPECT_EQ(tls_extension_type::early_data, message.offending_extension);
    parts.extensions = {{tls_extension_type::alpn, {0, 6, 2, 'h', '2', 2, 'h', '3'}}};
    body = encrypted_extensions_body(parts);
    EXPECT_EQ(tls_parse_error::malformed_extension, parse_tls_encrypted_extensions(view_of(body), &message));
}

TEST(read_tls_record_header, bounds_and_named_errors) {
    struct header_case {
        std::vector<uint8_t> bytes;
        tls_parse_error error;
    };
    const header_case cases[] = {
        {{22, 3, 1, 0x02, 0x00}, tls_parse_error::none},
        {{23, 3, 3, 0x48, 0x00}, tls_parse_error::none},  // 2^14 + 2048: the largest
        {{20, 3, 3, 0, 1}, tls_parse_error::none},
        {{24, 3, 3, 0, 1}, tls_parse_error::none},
        {{23, 3, 3, 0x48, 0x01}, tls_parse_error::record_too_long},
        {{25, 3, 3, 0, 1}, tls_parse_error::unknown_content_type},
        {{19, 3, 3, 0, 1}, tls_parse_error::unknown_content_type},
        {{'G', 'E', 'T', ' ', '/'}, tls_parse_error::unknown_content_type},
        {{22, 2, 0, 0, 1}, tls_parse_error::not_tls_version},
        {{22, 3, 1, 0}, tls_parse_error::incomplete},
        {{}, tls_parse_error::incomplete},
    };
    for (const header_case &c : cases) {
        tls_record_header header;
        EXPECT_EQ(c.error, read_tls_record_header(view_of(c.bytes), &header)) << ::testing::PrintToString(c.bytes);
    }
    tls_record_header header;
    const uint8_t sample[] = {22, 3, 1, 0x02, 0x00, 0xff};
    ASSERT_EQ(tls_parse_error::none, read_tls_record_header(byte_view{sample, 6}, &header));
    EXPECT_EQ(22, header.content_type);
    EXPECT_EQ(0x0301, header.legacy_version);
    EXPECT_EQ(512, header.length);
}

}  // namespace
