// The pcapng blocks a reader of many link types needs beyond the walk's
// headers: an Interface Description Block's link type, snapshot length and
// time resolution, and the packets of Enhanced, Simple and (obsolete)
// Packet Blocks. libpcap reads one link type per file; a capture of
// interfaces of different types (an Ethernet card and a tunnel, say) is
// read through these instead. Pure functions over whole blocks.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_view.h"
#include "input/capture_frame.h"

constexpr uint32_t pcapng_interface_description_type = 0x00000001;
constexpr uint32_t pcapng_obsolete_packet_type = 0x00000002;
constexpr uint32_t pcapng_simple_packet_type = 0x00000003;
constexpr uint32_t pcapng_enhanced_packet_type = 0x00000006;

struct pcapng_interface {
    int link_type = 0;
    uint32_t snaplen_bytes = 0;          // 0: no limit
    int64_t units_per_second = 1000000;  // of the block's timestamps (if_tsresol; microseconds by default)
    int64_t offset_seconds = 0;          // added to every timestamp (if_tsoffset)
};
// False, with the reason, for a block too short for its fields or a time
// resolution finer than a nanosecond's billionth part (no clock has one,
// and its units would not fit 64 bits).
bool read_interface_block(byte_view block, bool big_endian, pcapng_interface *interface, std::string *why);

struct pcapng_packet {
    uint32_t interface_id = 0;
    uint64_t timestamp = 0;  // in the interface's units; 0 for a Simple Packet Block, which has none
    uint32_t caplen = 0;
    uint32_t wirelen = 0;
    byte_view data{nullptr, 0};
};
// Whether the block type carries a packet.
bool is_packet_block(uint32_t type);
// A packet block's fields; false, with the reason, when its captured length
// runs past the block. A Simple Packet Block's captured length is what its
// block holds, at most its interface's snapshot length (snaplen_bytes, 0:
// none).
bool read_packet_block(byte_view block, uint32_t type, bool big_endian, uint32_t snaplen_bytes, pcapng_packet *packet,
                       std::string *why);

// The frame of a packet, its time from the interface's resolution and offset.
capture_frame frame_of_packet(const pcapng_packet &packet, const pcapng_interface &interface);
