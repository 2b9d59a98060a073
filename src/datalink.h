// Link-layer decoders: each strips its link header from a captured frame and
// hands the IP datagram to tcpdemux::process_ip.
#pragma once

#include <cstdint>

#include "capture_frame.h"

class tcpdemux;

// A link type's whole handling of one frame: decoding, then the datagram
// handed to the demultiplexer.
typedef void (*frame_handler)(tcpdemux &demux, const capture_frame &frame);

void dl_null(tcpdemux &demux, const capture_frame &frame);
void dl_ethernet(tcpdemux &demux, const capture_frame &frame);
void dl_ppp(tcpdemux &demux, const capture_frame &frame);
void dl_raw(tcpdemux &demux, const capture_frame &frame);
void dl_linux_sll(tcpdemux &demux, const capture_frame &frame);
void dl_linux_sll2(tcpdemux &demux, const capture_frame &frame);

// The decoder for a link type; an unsupported type ends the run through die.
frame_handler find_handler(int datalink_type, const char *device);
// The decoder for a link type, or null when there is none (no message).
frame_handler lookup_handler(int datalink_type);

// What a decoder makes of one frame, before anything is handed on: the
// dl_ handlers are these functions followed by tcpdemux::process_ip.
struct link_payload {
    bool accepted;        // false: the frame is dropped
    const uint8_t *data;  // first byte after the link-layer header
    uint32_t caplen;      // captured bytes from data on
    int32_t vlan;         // 802.1Q tag control field, or flow::NO_VLAN (-1)
};
typedef link_payload (*link_decoder)(const capture_frame &frame);

// Each shows its level-6 messages itself, as its dl_ handler does.
link_payload decode_null(const capture_frame &frame);
link_payload decode_ethernet(const capture_frame &frame);
link_payload decode_ppp(const capture_frame &frame);
link_payload decode_raw(const capture_frame &frame);
link_payload decode_linux_sll(const capture_frame &frame);
link_payload decode_linux_sll2(const capture_frame &frame);

// The decoding step of the handler lookup_handler gives, or null.
link_decoder lookup_decoder(int datalink_type);
