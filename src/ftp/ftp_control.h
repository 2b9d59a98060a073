// An FTP control connection read as its dialogue: the client's commands and
// the server's replies, walked in step (every command has one final reply,
// after any number of preliminary ones), and what the transfers of the
// session were as the dialogue announced them. Everything here is a pure
// function over the bytes; the pairing with data connections and the
// carving are in ftp_transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "decode/ip_address.h"

// Why a line, a reply or an argument was not taken, as the tests and the
// records name it.
enum class ftp_drop : uint8_t {
    none,
    unterminated,     // the stream ends inside the line
    line_too_long,    // longer than max_ftp_line_bytes
    not_a_command,    // no verb of letters
    not_a_reply,      // no three-digit code
    bad_address,      // a PASV, PORT, EPRT or EPSV address that does not parse
    bad_number,       // a size or offset that is no decimal number, or overflows
};
const char *ftp_drop_name(ftp_drop reason);

constexpr size_t max_ftp_line_bytes = 8192;  // RFC 959 sets none; real ones are far shorter

// One line of either direction, without its CR LF.
struct ftp_line {
    ftp_drop drop = ftp_drop::none;
    byte_view text{nullptr, 0};
    size_t next = 0;  // where the next line starts
};
ftp_line next_ftp_line(byte_view stream, size_t offset);

struct ftp_command {
    ftp_drop drop = ftp_drop::none;
    std::string verb;      // upper-cased
    std::string argument;  // as sent, after the one space
};
ftp_command parse_ftp_command(byte_view line);

// A whole reply, its lines of a multi-line reply joined by LF.
struct ftp_reply {
    ftp_drop drop = ftp_drop::none;
    unsigned code = 0;
    std::string text;  // after the code and its separator
    size_t next = 0;   // where the next reply starts
};
ftp_reply next_ftp_reply(byte_view stream, size_t offset);

// An address where a data connection is to be made.
struct ftp_endpoint {
    ftp_drop drop = ftp_drop::none;
    uint16_t family = 0;  // 4 or 6; 0 when the reply gives the port only (EPSV)
    ipaddr address;
    uint16_t port = 0;
};
ftp_endpoint parse_pasv_reply(const std::string &text);    // 227 ... (h1,h2,h3,h4,p1,p2)
ftp_endpoint parse_epsv_reply(const std::string &text);    // 229 ... (|||port|)
ftp_endpoint parse_port_argument(const std::string &arg);  // h1,h2,h3,h4,p1,p2
ftp_endpoint parse_eprt_argument(const std::string &arg);  // |1|a.b.c.d|port| or |2|v6|port|

// The size a 150 reply announces ("... (1234 bytes)"), or a 213 reply to
// SIZE gives; has is false when there is none.
struct ftp_size {
    bool has = false;
    uint64_t bytes = 0;
};
ftp_size size_in_reply(unsigned code, const std::string &text);

enum class ftp_verb : uint8_t { retr, stor, stou, appe, list, nlst, mlsd };
const char *ftp_verb_name(ftp_verb verb);
// Whether the bytes flow from the server (a download or a listing).
bool ftp_verb_from_server(ftp_verb verb);

enum class ftp_data_mode : uint8_t { none, passive, active };
const char *ftp_data_mode_name(ftp_data_mode mode);

// A transfer as the dialogue announced it.
struct ftp_transfer_plan {
    ftp_verb verb = ftp_verb::retr;
    std::string argument;        // the command's argument as sent
    std::string path;            // the argument joined to the directory the server last named
    char type = 'A';             // TYPE in force: 'A' (the default), 'I', 'E', 'L'
    uint64_t rest = 0;           // REST offset accepted before it
    ftp_data_mode mode = ftp_data_mode::none;
    ftp_endpoint endpoint;       // the PASV/EPSV reply's or the PORT/EPRT argument's
    ftp_size size;               // the 150 reply's, else the 213 reply to SIZE of the same argument
    unsigned first_reply = 0;    // the preliminary reply's code (125, 150), 0 for none
    unsigned final_reply = 0;    // 226, 250, 4xx, 5xx; 0 when the dialogue ends first
    std::string final_text;
};

// What the dialogue told. The password is kept only when asked for.
struct ftp_dialogue {
    std::string user;
    bool password_sent = false;
    std::string password;  // empty unless keep_password
    uint64_t commands = 0;
    std::vector<ftp_transfer_plan> transfers;  // at most max_ftp_transfers
    uint64_t transfers_not_kept = 0;           // past that bound
    uint64_t lines_dropped = 0;                // lines that were no command or reply
    bool gap = false;                          // a hole in either direction ended the walk there
};
constexpr size_t max_ftp_transfers = 100000;

// Walks commands (the client's direction) and replies (the server's), each
// up to its first hole: past a hole the pairing of command and reply is no
// longer known.
ftp_dialogue read_ftp_dialogue(byte_view commands, byte_view replies, bool keep_password);
