// A pcapng capture read on past the point where libpcap stops: at an
// interface of another link type than the first. Each packet comes with its
// own interface's link type; the capture stream hands the bytes, and the
// section's interfaces before the stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/capture_frame.h"
#include "input/pcapng_blocks.h"

class capture_stream;

// The most interfaces one section may describe: a packet of an interface
// past them is lost, and counted.
constexpr size_t pcapng_interfaces_max = 65536;

class pcapng_many_link_types {
public:
    // Takes the stream at its stop (at_interface_change) and lets it pass
    // every block from there on.
    explicit pcapng_many_link_types(capture_stream &stream);

    enum class step {
        packet,   // *frame and *link_type hold the next packet
        end,      // the capture ended where a block ends
        damaged,  // a block cut short or of an impossible length: the rest is lost; *error says where
        failed,   // the source could not be read; *error says why
    };
    // The frame's bytes stay valid until the next call of next().
    step next(capture_frame *frame, int *link_type, std::string *error);
    // The last packet next() gave comes again at the next call.
    void give_back() { given_back = true; }
    // Packets of interfaces the section did not describe (or past the most
    // kept), which nothing can decode: lost.
    uint64_t packets_of_unknown_interfaces() const { return unknown_interface_packets; }

private:
    pcapng_many_link_types(const pcapng_many_link_types &) = delete;
    pcapng_many_link_types &operator=(const pcapng_many_link_types &) = delete;

    // Makes at least `bytes` bytes from `pos` on available; false at the
    // end of the source or on its error (*read_failed).
    bool have(size_t bytes, bool *read_failed);
    step take_block(byte_view block, uint32_t type, capture_frame *frame, int *link_type, std::string *error);

    capture_stream &stream;
    std::vector<uint8_t> buffer;
    size_t pos = 0, len = 0;
    uint64_t buffer_offset = 0;  // capture offset of buffer[0], past the stop
    bool big_endian = false;
    std::vector<pcapng_interface> interfaces;
    bool given_back = false;
    capture_frame last_frame;
    int last_link_type = -1;
    uint64_t unknown_interface_packets = 0;
};
