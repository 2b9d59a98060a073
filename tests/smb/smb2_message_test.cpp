// The SMB2 decoders over hand-made messages: session framing, the header
// and its chain offset, the bodies of the commands the carving follows,
// and the user of an NTLMSSP AUTHENTICATE.
#include "smb/smb2_message.h"

#include <gtest/gtest.h>

#include "smb_test_messages.h"

using namespace smb_test;

namespace {

byte_view view(const std::string &s) { return byte_view{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

TEST(smb_session_message, each_start_is_told_by_its_outcome) {
    struct {
        const char *name;
        std::string bytes;
        smb_frame_outcome outcome;
        smb_message_kind kind;
    } cases[] = {
        {"smb2", std::string("\0\0\0\x44\xfeSMB", 8), smb_frame_outcome::ok, smb_message_kind::smb2},
        {"transform", std::string("\0\0\0\x44\xfdSMB", 8), smb_frame_outcome::ok, smb_message_kind::encrypted},
        {"compressed", std::string("\0\0\0\x44\xfcSMB", 8), smb_frame_outcome::ok, smb_message_kind::compressed},
        {"smb1 negotiate", std::string("\0\0\0\x44\xffSMB", 8), smb_frame_outcome::ok, smb_message_kind::smb1},
        {"keep-alive", std::string("\x85\0\0\0", 4), smb_frame_outcome::keepalive, smb_message_kind::other},
        {"netbios request", std::string("\x81\0\0\x44\xfeSMB", 8), smb_frame_outcome::not_session,
         smb_message_kind::other},
        {"http", "GET / HTTP/1.1", smb_frame_outcome::not_session, smb_message_kind::other},
        {"zeros of a hole", std::string(8, '\0'), smb_frame_outcome::not_smb, smb_message_kind::other},
        {"cut", std::string("\0\0\0\x44\xfe", 5), smb_frame_outcome::short_header, smb_message_kind::other},
    };
    for (const auto &c : cases) {
        smb_session_message m;
        EXPECT_EQ(read_session_message(view(c.bytes), &m), c.outcome) << c.name;
        if (c.outcome == smb_frame_outcome::ok) {
            EXPECT_EQ(m.kind, c.kind) << c.name;
        }
    }
    smb_session_message big;
    ASSERT_EQ(read_session_message(view(std::string("\0\x12\x34\x56\xfeSMB", 8)), &big), smb_frame_outcome::ok);
    EXPECT_EQ(big.length, 0x123456u);
}

TEST(smb2_header, reads_its_fields_and_refuses_a_chain_offset_that_cannot_be) {
    header_fields fields = response(smb2_command::read, 0x1122334455667788ull);
    fields.tree_id = 7;
    fields.session_id = 0xabcdef;
    fields.status = smb_status_buffer_overflow;
    std::string message = header(fields) + std::string(64, 'x');
    smb2_header h;
    ASSERT_EQ(read_smb2_header(view(message), message.size(), &h), smb2_header_outcome::ok);
    EXPECT_EQ(h.command, uint16_t(smb2_command::read));
    EXPECT_EQ(h.message_id, 0x1122334455667788ull);
    EXPECT_EQ(h.tree_id, 7u);
    EXPECT_EQ(h.session_id, 0xabcdefu);
    EXPECT_EQ(h.status, smb_status_buffer_overflow);
    EXPECT_TRUE(h.response());

    struct {
        const char *name;
        uint32_t next;
        smb2_header_outcome outcome;
    } chains[] = {
        {"next message at 72", 72, smb2_header_outcome::ok},
        {"inside the header", 8, smb2_header_outcome::bad_next},
        {"not eight-aligned", 76, smb2_header_outcome::bad_next},
        {"past the message", 128, smb2_header_outcome::bad_next},
    };
    for (const auto &c : chains) {
        std::string chained = message;
        chained[20] = char(c.next);
        EXPECT_EQ(read_smb2_header(view(chained), chained.size(), &h), c.outcome) << c.name;
    }
    std::string wrong_size = message;
    wrong_size[4] = 65;
    EXPECT_EQ(read_smb2_header(view(wrong_size), wrong_size.size(), &h), smb2_header_outcome::bad_structure);
    EXPECT_EQ(read_smb2_header(view(message.substr(0, 63)), 63, &h), smb2_header_outcome::short_header);
}

TEST(smb2_bodies, give_names_file_ids_offsets_and_data) {
    smb2_create_request create;
    ASSERT_EQ(read_create_request(view(create_request(5, "dir\\a.txt")), &create), smb2_body_outcome::ok);
    EXPECT_EQ(create.name, "dir\\a.txt");

    smb2_create_response created;
    ASSERT_EQ(read_create_response(view(create_response(5, 42, 9999)), &created), smb2_body_outcome::ok);
    EXPECT_EQ(created.file.persistent, 42u);
    EXPECT_EQ(created.file.volatile_id, 42u + 0x100);
    EXPECT_EQ(created.end_of_file, 9999u);

    smb2_read_request read;
    ASSERT_EQ(read_read_request(view(read_request(6, 42, 1 << 20, 65536)), &read), smb2_body_outcome::ok);
    EXPECT_EQ(read.offset, 1u << 20);
    EXPECT_EQ(read.length, 65536u);

    std::string data(300, 'd');
    std::string answer = read_response(6, data);
    smb2_read_response got;
    ASSERT_EQ(read_read_response(view(answer), answer.size(), &got), smb2_body_outcome::ok);
    EXPECT_EQ(got.data.offset, 80u);
    EXPECT_EQ(got.data.len, 300u);
    // Cut by the capture: the data still runs to the framed length.
    ASSERT_EQ(read_read_response(view(answer.substr(0, 100)), answer.size(), &got), smb2_body_outcome::ok);
    EXPECT_EQ(got.data.len, 300u);
    EXPECT_EQ(read_read_response(view(answer), answer.size() - 1, &got), smb2_body_outcome::bad_buffer);

    std::string write = write_request(7, 42, 77, "payload");
    smb2_write_request wrote;
    ASSERT_EQ(read_write_request(view(write), write.size(), &wrote), smb2_body_outcome::ok);
    EXPECT_EQ(wrote.offset, 77u);
    EXPECT_EQ(write.substr(size_t(wrote.data.offset), size_t(wrote.data.len)), "payload");

    smb2_close_response closed;
    ASSERT_EQ(read_close_response(view(close_response(8, 1234, true)), &closed), smb2_body_outcome::ok);
    EXPECT_TRUE(closed.has_attributes);
    EXPECT_EQ(closed.end_of_file, 1234u);

    smb2_tree_connect_request tree;
    ASSERT_EQ(read_tree_connect_request(view(tree_connect_request(2, "\\\\srv\\share")), &tree),
              smb2_body_outcome::ok);
    EXPECT_EQ(tree.path, "\\\\srv\\share");
}

TEST(smb2_bodies, refuse_buffers_outside_the_message_and_wrong_sizes) {
    std::string create = create_request(5, "name");
    create[64 + 46] = char(200);  // name length past the end
    smb2_create_request named;
    EXPECT_EQ(read_create_request(view(create), &named), smb2_body_outcome::bad_buffer);
    smb2_read_response read;
    std::string error = error_response(smb2_command::read, 6, 0xC0000011);
    EXPECT_EQ(read_read_response(view(error), error.size(), &read), smb2_body_outcome::short_body);
    error += std::string(16, '\0');  // as long as a READ's fixed part, but its size says an error's
    EXPECT_EQ(read_read_response(view(error), error.size(), &read), smb2_body_outcome::bad_structure);
    smb2_close_request close;
    EXPECT_EQ(read_close_request(view(header(request(smb2_command::close, 1))), &close),
              smb2_body_outcome::short_body);
}

TEST(utf16le_to_utf8, takes_pairs_and_replaces_lone_surrogates) {
    EXPECT_EQ(utf16le_to_utf8(view(std::string("a\0\xe9\0", 4))), "a\xc3\xa9");
    EXPECT_EQ(utf16le_to_utf8(view(std::string("\x3d\xd8\x00\xde", 4))), "\xf0\x9f\x98\x80");  // U+1F600
    EXPECT_EQ(utf16le_to_utf8(view(std::string("\x3d\xd8" "a\0", 4))), "\xef\xbf\xbd" "a");
    EXPECT_EQ(utf16le_to_utf8(view(std::string("a\0b", 3))), "a");  // an odd last byte is no unit
}

// An NTLMSSP AUTHENTICATE inside a SESSION_SETUP's security buffer, behind
// a few bytes of SPNEGO.
std::string session_setup_with(const std::string &domain, const std::string &user) {
    std::string ntlm = std::string("NTLMSSP\0", 8);
    put32(ntlm, 3);
    const uint32_t fields_end = 64;
    uint32_t at = fields_end;
    std::string strings;
    auto field = [&](const std::string &text) {
        put16(ntlm, uint16_t(text.size()));
        put16(ntlm, uint16_t(text.size()));
        put32(ntlm, at);
        at += uint32_t(text.size());
        strings += text;
    };
    field("");
    field("");
    field(utf16(domain));
    field(utf16(user));
    field(utf16("WS"));
    field("");
    put32(ntlm, 1);  // NTLMSSP_NEGOTIATE_UNICODE
    ntlm += strings;
    std::string security = "\xa1\x82spnego" + ntlm;
    std::string s = header(request(smb2_command::session_setup, 2));
    put16(s, 25);
    s += std::string(10, '\0');
    put16(s, 64 + 24);
    put16(s, uint16_t(security.size()));
    put64(s, 0);
    return s + security;
}

TEST(session_setup_user, names_domain_and_user_of_the_authenticate_leg) {
    EXPECT_EQ(session_setup_user(view(session_setup_with("TEST", "root"))), "TEST\\root");
    EXPECT_EQ(session_setup_user(view(session_setup_with("", "alice"))), "alice");
    EXPECT_EQ(session_setup_user(view(session_setup_with("TEST", ""))), "");
    std::string negotiate_leg = session_setup_with("TEST", "root");
    negotiate_leg[negotiate_leg.find("NTLMSSP") + 8] = 1;
    EXPECT_EQ(session_setup_user(view(negotiate_leg)), "");
}

TEST(decompress_message, undoes_unchained_and_chained_transforms_and_names_what_it_cannot) {
    const std::string message = read_response(9, std::string(300, 'r') + "end");
    std::vector<uint8_t> out;
    auto as_text = [&out] { return std::string(out.begin(), out.end()); };
    ASSERT_EQ(decompress_message(view(compressed_transform(message, 64)), out), smb_decompression::ok);
    EXPECT_EQ(as_text(), message);

    // Chained: the header's 64 bytes as they are, the rest in LZ77, then
    // 20 bytes of a pattern.
    std::string chained = "\xfcSMB";
    put32(chained, uint32_t(message.size() + 20));
    auto payload = [&chained](uint16_t algorithm, const std::string &bytes, uint32_t original, bool sized) {
        put16(chained, algorithm);
        put16(chained, 1);
        put32(chained, uint32_t(bytes.size() + (sized ? 4 : 0)));
        if (sized) put32(chained, original);
        chained += bytes;
    };
    payload(0, message.substr(0, 64), 0, false);
    payload(2, lz77_literals(message.substr(64)), uint32_t(message.size() - 64), true);
    std::string pattern("z\0\0\0", 4);
    put32(pattern, 20);
    payload(4, pattern, 0, false);
    ASSERT_EQ(decompress_message(view(chained), out), smb_decompression::ok);
    EXPECT_EQ(as_text(), message + std::string(20, 'z'));

    struct {
        const char *name;
        std::string transform;
        smb_decompression outcome;
    } faults[] = {
        {"LZNT1", compressed_transform(message, 64, 1, "x"), smb_decompression::unsupported_algorithm},
        {"LZ77+Huffman", compressed_transform(message, 64, 3, "x"), smb_decompression::unsupported_algorithm},
        {"shorter than declared", compressed_transform(message, 64).substr(0, 200), smb_decompression::corrupt},
        {"cut in its header", std::string("\xfcSMB\0\0", 6), smb_decompression::short_header},
    };
    for (const auto &c : faults) EXPECT_EQ(decompress_message(view(c.transform), out), c.outcome) << c.name;
    // A pattern of no bytes makes a message of none.
    std::string empty_pattern = "\xfcSMB";
    put32(empty_pattern, 0);
    put16(empty_pattern, 4);
    put16(empty_pattern, 1);
    put32(empty_pattern, 8);
    empty_pattern += std::string(8, '\0');
    EXPECT_EQ(decompress_message(view(empty_pattern), out), smb_decompression::ok);
    EXPECT_TRUE(out.empty());
    std::string huge = compressed_transform(message, 64);
    huge[7] = '\x7f';
    EXPECT_EQ(decompress_message(view(huge), out), smb_decompression::too_big);
}

}  // namespace
