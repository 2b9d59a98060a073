// The files an SMB2/3 connection moved: both directions' messages walked
// together (a response is read once its request has been), CREATE's names
// and file ids followed per tree, and each file's READ and WRITE data
// written into an object file at its file offsets as it is met, with the
// ranges the capture held. Nothing of a file is held in memory, and every
// table is bounded; what a bound or a hole cost is counted by its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "http/http_objects.h"

class file_ring;

// Why a message, or a file's bytes, were not carved: one table of names.
enum class smb_drop : uint8_t {
    resynchronised,           // bytes skipped to find the next message after a hole or damage
    message_in_hole,          // a message's header or fixed fields lay in a hole
    bad_header,               // an SMB2 header that is not one (size, chain)
    bad_body,                 // a command's fields point outside its message
    encrypted,                // a transform message: not carved without the session's keys
    compressed,               // a compression transform not undone: LZNT1, LZ77+Huffman, or damaged
    response_without_request, // its request was lost or never seen
    pending_table_full,       // a request waited too long for its response among too many
    open_file_table_full,     // a file was finished early to make room for another
    unknown_file,             // data for a file id no CREATE response named
    offset_leap,              // data far past what the file held: not written
    write_failed,             // the object file could not be made or written
    count_of_drops,
};
const size_t smb_drop_count = size_t(smb_drop::count_of_drops);
// "message_in_hole", "encrypted"...
const char *smb_drop_name(smb_drop drop);

// One file's bytes as one direction moved them.
struct smb_file_record {
    unsigned index = 0;    // N in <flow>-SMB-N, from 1 in the order they were first met
    std::string path;      // as CREATE named it, relative to the share; empty when its CREATE was lost
    std::string tree;      // \\server\share; empty when its TREE_CONNECT was lost
    std::string user;      // DOMAIN\user of its session; empty when not known
    bool written = false;  // WRITE data (the client's); else READ data (the server's)
    uint64_t requests = 0;        // READs or WRITEs that carried its bytes
    uint64_t bytes_captured = 0;  // of those, bytes the capture held
    bool size_known = false;      // the server told the file's size (CREATE or CLOSE)
    uint64_t size = 0;            // that size
    bool closed = false;          // its CLOSE was seen
    bool finished_early = false;  // the open-file table was full: a later part is another object
    carved_object object;         // role "smb-read" or "smb-write", its coverage within the file
};

struct smb_carving {
    bool found = false;   // the flow is one direction of an SMB2/3 connection
    bool client = false;  // this direction is the client's
    uint16_t dialect = 0;  // 0x0202 ... 0x0311; 0 when the NEGOTIATE was not seen
    std::string user;      // the first account a session authenticated as
    uint64_t messages = 0;             // SMB2 messages this direction sent, compounded ones each
    uint64_t signed_messages = 0;      // of them, signed
    uint64_t encrypted_messages = 0;   // transform messages
    uint64_t compressed_messages = 0;  // compression transform messages
    uint64_t drops[smb_drop_count] = {};
    std::vector<smb_file_record> files;  // this direction's objects, in the order they were first met
    bool interrupted = false;            // the run was asked to end while it carved
    bool encrypted() const { return encrypted_messages != 0; }
};

// The bytes of one direction as the carving reads them.
struct smb_stream_bytes {
    byte_view bytes;
    std::vector<byte_span> holes;  // sorted, disjoint: bytes the capture never had
    std::string name_base;         // its objects are <name_base>-SMB-N
};

struct smb_connection_input {
    smb_stream_bytes client, server;  // either may be empty
    bool carve_client = false;        // make the WRITE objects
    bool carve_server = false;        // make the READ objects
    bool identify_types = false;      // --identify: what each object is
};

struct smb_connection_carving {
    smb_carving client, server;
};

// Bounds of one connection's tables.
const size_t smb_max_pending_requests = 4096;
const size_t smb_max_open_files = 64;
const size_t smb_max_sessions = 64;
const size_t smb_max_trees = 256;
// Data that would leave more than this of an object as holes is not
// written, nor more than the second bound of holes over a connection's
// objects: a hostile offset would otherwise make sparse files of terabytes,
// each digested byte by byte at its end.
const uint64_t smb_max_offset_leap_bytes = uint64_t(1) << 30;
const uint64_t smb_max_connection_hole_bytes = uint64_t(4) << 30;

// Whether bytes may begin one direction of SMB2/3 over TCP: a session
// message of SMB2, SMB1's negotiate, or a transform. whole: bytes are the
// direction's every byte.
bool may_begin_smb(byte_view start, bool whole);

smb_connection_carving carve_smb_connection(file_ring &ring, const smb_connection_input &input);
