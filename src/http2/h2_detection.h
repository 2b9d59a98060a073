// How an HTTP/2 connection begins (RFC 9113 section 3): by prior knowledge
// (the client's first bytes are the connection preface), by ALPN "h2" on a
// TLS connection, or by an HTTP/1.1 request with "Upgrade: h2c" and
// HTTP2-Settings answered by 101 Switching Protocols. Tells where each
// direction's frames start. Pure over bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"
#include "http/http_framing.h"
#include "http2/h2_connection.h"

enum class h2_start {
    none,             // not HTTP/2
    prior_knowledge,  // the client began with the preface
    alpn,             // the TLS handshake chose h2
    upgrade,          // an HTTP/1.1 request upgraded with 101
    mid_connection,   // no start was captured: the flows begin with frames
};
const char *h2_start_name(h2_start how);

struct h2_layout {
    h2_start how = h2_start::none;
    bool client_frames = false;  // the client's frames are there (its preface was found)
    uint64_t client_start = 0;   // the client's first frame, after the preface
    uint64_t server_start = 0;   // the server's first frame (after the 101 head)
    // The upgrade: the request that became stream 1, and what its
    // HTTP2-Settings field announced for the client.
    http_head upgrade_request;
    uint64_t upgrade_body_bytes = 0;  // its Content-Length body, as far as the bytes hold it
    h2_peer_settings upgrade_settings;
};

// Where each direction's frames begin, when the pair is an HTTP/2
// connection. alpn_h2: the TLS stage saw ALPN h2 negotiated. A pair met in
// the middle (mid_connection) reads the same either way round: the caller
// tells the sides by other means.
h2_layout find_h2_layout(byte_view client, byte_view server, bool alpn_h2);

// Whether bytes begin with frames as a connection met in its middle does:
// from the first byte, frames whose headers any sender may send (a known
// type, its flags, its stream or none, a length within the default
// maximum and the one its type fixes) follow each other, h2_frames_to_begin
// of them, or fewer that end exactly at the end of whole bytes; and one of
// them carries a stream's HEADERS or DATA, or a SETTINGS or WINDOW_UPDATE.
// start that is not whole is a flow's first bytes: a frame that runs past
// them is taken as fitting.
bool begins_with_h2_frames(byte_view start, bool whole);
const unsigned h2_frames_to_begin = 3;

// Whether a direction's first bytes may begin the client's side of an
// HTTP/2 connection (the preface, or a request that asks for h2c), or the
// server's (a SETTINGS frame, or a 101 response): the flow's end then reads
// its other direction. start is a flow's first bytes, the whole flow when
// whole says so.
bool may_begin_h2_client(byte_view start, bool whole);
bool may_begin_h2_server(byte_view start, bool whole);

// Whether a whole direction begins as a client's side of an HTTP/2
// connection does (the preface, or a request asking for h2c), or as a
// server's (a SETTINGS frame, or a 101 head): only then is the other
// direction read to tell.
bool begins_as_h2_client(byte_view flow);
bool begins_as_h2_server(byte_view flow);

// The value of the first header field of that name (compared without
// regard to case) in an HTTP/1.x header block, blanks around it taken off;
// false when there is none.
bool http1_field(byte_view header, const char *name, std::string *value);

// The upgraded request as stream 1's header block (RFC 9113 section 3.2):
// its method, target, scheme http and Host as pseudo-header fields, then
// its own fields with lower-case names.
h2_header_block upgrade_request_block(byte_view request_bytes, const http_head &head);

// The bytes of a base64url text (RFC 4648 section 5, padding optional);
// false on a character outside that alphabet.
bool decode_base64url(const std::string &text, std::string *bytes);
