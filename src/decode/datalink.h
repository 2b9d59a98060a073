// Link-layer decoders: each strips its link header from a captured frame and
// hands what follows (an IP datagram, or an encapsulation around one) to the
// decapsulation chain.
#pragma once

#include <cstdint>
#include <string>

#include "decode/decap_chain.h"
#include "decode/drop_counters.h"
#include "input/capture_frame.h"

struct packet_decoder;

// A link type's whole handling of one frame: decoding, then the datagram
// handed to the demultiplexer.
typedef void (*frame_handler)(packet_decoder &decoder, const capture_frame &frame);

void dl_null(packet_decoder &decoder, const capture_frame &frame);
void dl_ethernet(packet_decoder &decoder, const capture_frame &frame);
void dl_ppp(packet_decoder &decoder, const capture_frame &frame);
void dl_cisco_hdlc(packet_decoder &decoder, const capture_frame &frame);
void dl_raw(packet_decoder &decoder, const capture_frame &frame);
void dl_linux_sll(packet_decoder &decoder, const capture_frame &frame);
void dl_linux_sll2(packet_decoder &decoder, const capture_frame &frame);

// The decoder for a link type, with its level-3 note naming the input;
// null when there is none, with *error saying so.
frame_handler find_handler(int datalink_type, const char *device, std::string *error);
// Why frames of the link type on the input cannot be read.
std::string unknown_link_type(int datalink_type, const std::string &device);
// The decoder for a link type, or null when there is none (no message).
frame_handler lookup_handler(int datalink_type);

// What a decoder makes of one frame, before anything is handed on: the
// dl_ handlers are these functions followed by the decapsulation chain.
struct link_payload {
    bool accepted;        // false: the frame is dropped, for reason
    const uint8_t *data;  // first byte after the link-layer header and its tags
    uint32_t caplen;      // captured bytes from data on
    int32_t vlan;         // tag control field nearest the payload, or no_vlan (-1)
    layer_kind kind;      // what data holds: IP, or an encapsulation for the chain
    drop_reason reason;   // why a frame is dropped
};
typedef link_payload (*link_decoder)(const capture_frame &frame);

// Each shows its level-6 messages itself, as its dl_ handler does.
link_payload decode_null(const capture_frame &frame);
link_payload decode_ethernet(const capture_frame &frame);
link_payload decode_ppp(const capture_frame &frame);
link_payload decode_cisco_hdlc(const capture_frame &frame);
link_payload decode_raw(const capture_frame &frame);
link_payload decode_linux_sll(const capture_frame &frame);
link_payload decode_linux_sll2(const capture_frame &frame);

// The decoding step of the handler lookup_handler gives, or null.
link_decoder lookup_decoder(int datalink_type);
