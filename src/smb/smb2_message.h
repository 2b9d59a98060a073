// SMB2/3 messages over TCP port 445: the four-byte session header each
// message travels in, the 64-byte SMB2 header, the headers of encrypted
// (transform) and compressed messages, and the fields of the commands that
// name, read and write files. Pure functions over bytes: each returns what
// it read, or why it read nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"

const size_t smb_session_header_bytes = 4;
const size_t smb2_header_bytes = 64;
const size_t smb2_transform_header_bytes = 52;
const uint32_t smb_max_message_bytes = 0xFFFFFF;  // the session header's 24-bit length

// What the four bytes after a session header begin.
enum class smb_message_kind : uint8_t {
    smb2,        // 0xFE "SMB": a plain (perhaps signed) SMB2/3 message
    encrypted,   // 0xFD "SMB": a transform header and ciphertext
    compressed,  // 0xFC "SMB": a compression transform header
    smb1,        // 0xFF "SMB": the SMB1 negotiate a client may open with
    other,
};

// Where a session message lies in the stream: the bytes after its four-byte
// header.
struct smb_session_message {
    uint32_t length = 0;  // bytes after the session header
    smb_message_kind kind = smb_message_kind::other;
};

enum class smb_frame_outcome : uint8_t {
    ok,
    short_header,  // fewer than the header's bytes (and four of the message's)
    not_session,   // the type byte is not a session message (0x00)
    keepalive,     // a session keep-alive (0x85): no message, four bytes long
    not_smb,       // the message begins with no protocol id of SMB
};

// The session message at the start of data.
smb_frame_outcome read_session_message(byte_view data, smb_session_message *message);

const uint32_t smb2_flag_response = 0x1;
const uint32_t smb2_flag_async = 0x2;
const uint32_t smb2_flag_related = 0x4;
const uint32_t smb2_flag_signed = 0x8;

enum class smb2_command : uint16_t {
    negotiate = 0,
    session_setup = 1,
    logoff = 2,
    tree_connect = 3,
    tree_disconnect = 4,
    create = 5,
    close = 6,
    flush = 7,
    read = 8,
    write = 9,
};

const uint32_t smb_status_success = 0;
const uint32_t smb_status_pending = 0x00000103;
const uint32_t smb_status_more_processing = 0xC0000016;
const uint32_t smb_status_buffer_overflow = 0x80000005;  // a READ that returns part of what was asked

struct smb2_header {
    uint16_t credit_charge = 0;
    uint32_t status = 0;
    uint16_t command = 0;
    uint16_t credits = 0;
    uint32_t flags = 0;
    uint32_t next_command = 0;  // offset of the next compounded message from this one's start; 0 for the last
    uint64_t message_id = 0;
    uint64_t async_id = 0;  // when flags has smb2_flag_async
    uint32_t tree_id = 0;   // when it has not
    uint64_t session_id = 0;
    bool response() const { return flags & smb2_flag_response; }
};

enum class smb2_header_outcome : uint8_t {
    ok,
    short_header,   // fewer than 64 bytes
    not_smb2,       // no 0xFE "SMB"
    bad_structure,  // StructureSize is not 64
    bad_next,       // NextCommand points inside this header, past the message, or off eight-byte alignment
};

// The header at the start of a message (or of a compounded one), which
// runs declared_bytes from there (the stream may hold fewer of them).
smb2_header_outcome read_smb2_header(byte_view message, uint64_t declared_bytes, smb2_header *header);

// A file id: persistent and volatile halves.
struct smb2_file_id {
    uint64_t persistent = 0;
    uint64_t volatile_id = 0;
    // A related compounded request names the file of the one before it so.
    bool is_related_marker() const { return persistent == UINT64_MAX && volatile_id == UINT64_MAX; }
    bool operator==(const smb2_file_id &o) const { return persistent == o.persistent && volatile_id == o.volatile_id; }
};

// What a command's body (after the header) gives; the offsets are from the
// header's start, as SMB2 gives them.
enum class smb2_body_outcome : uint8_t {
    ok,
    short_body,      // shorter than its fixed part
    bad_structure,   // its StructureSize is not the command's
    bad_buffer,      // a name or data buffer lies outside the message
};

struct smb2_create_request {
    std::string name;  // UTF-8 of the UTF-16LE path relative to the share
};
struct smb2_create_response {
    smb2_file_id file;
    uint64_t end_of_file = 0;
};
struct smb2_read_request {
    smb2_file_id file;
    uint32_t length = 0;
    uint64_t offset = 0;
};
struct smb2_read_response {
    byte_span data;  // within the message
};
struct smb2_write_request {
    smb2_file_id file;
    uint64_t offset = 0;
    byte_span data;  // within the message
};
struct smb2_close_request {
    smb2_file_id file;
};
struct smb2_close_response {
    bool has_attributes = false;  // the server gave the file's size
    uint64_t end_of_file = 0;
};
struct smb2_tree_connect_request {
    std::string path;  // \\server\share
};

// Each reads the body of one message that begins at message's start (its
// header) and runs len bytes. A READ's or WRITE's data may run past the
// bytes at hand up to declared_bytes, the message's length as framed: the
// caller takes what the stream holds of it.
smb2_body_outcome read_create_request(byte_view message, smb2_create_request *request);
smb2_body_outcome read_create_response(byte_view message, smb2_create_response *response);
smb2_body_outcome read_read_request(byte_view message, smb2_read_request *request);
smb2_body_outcome read_read_response(byte_view message, uint64_t declared_bytes, smb2_read_response *response);
smb2_body_outcome read_write_request(byte_view message, uint64_t declared_bytes, smb2_write_request *request);
smb2_body_outcome read_close_request(byte_view message, smb2_close_request *request);
smb2_body_outcome read_close_response(byte_view message, smb2_close_response *response);
smb2_body_outcome read_tree_connect_request(byte_view message, smb2_tree_connect_request *request);

// The dialect a NEGOTIATE response chose (0x0202 ... 0x0311); 0 when the
// message is none.
uint16_t negotiated_dialect(byte_view message);

// The account a SESSION_SETUP request authenticates as: the NTLMSSP
// AUTHENTICATE message's domain and user ("DOMAIN\user", or "user"), found
// within the security buffer; empty when it carries none (Kerberos, or the
// NTLMSSP NEGOTIATE leg).
std::string session_setup_user(byte_view message);

// What undoing a compression transform (SMB 3.1.1) came to.
enum class smb_decompression : uint8_t {
    ok,
    short_header,           // the transform or a chained payload's header is cut
    unsupported_algorithm,  // LZNT1, LZ77+Huffman, or none known: not decoded
    corrupt,                // the compressed bytes do not decode to the size declared
    too_big,                // the declared size passes a session message's
};
const char *smb_decompression_name(smb_decompression outcome);

// The SMB2 message a compression transform (0xFC "SMB", unchained or
// chained) carries, into out: its raw leading part, the plain LZ77 or
// Pattern_V1 payloads decoded, the uncompressed ones as they are.
smb_decompression decompress_message(byte_view transform, std::vector<uint8_t> &out);

// UTF-16LE as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(byte_view text);
