// The frames of a QUIC packet's plaintext (RFC 9000 section 19; DATAGRAM
// from RFC 9221): a walk that hands the frames this program uses to a
// visitor and steps over the rest by their formats. Pure over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_view.h"
#include "quic/quic_packet.h"

enum class quic_frame_error : uint8_t {
    none,
    truncated,      // a frame's field runs past the packet
    unknown_frame,  // a type this program does not know the format of: the rest cannot be walked
    invalid_field,  // a field out of its bounds (a connection ID above 20 bytes, an offset past 2^62)
};
const char *quic_frame_error_name(quic_frame_error error);

struct quic_frame_visitor {
    virtual void crypto(uint64_t offset, byte_view data) = 0;
    virtual void stream(uint64_t id, uint64_t offset, byte_view data, bool fin) = 0;
    virtual void reset_stream(uint64_t id, uint64_t error_code, uint64_t final_size) = 0;
    virtual void new_connection_id(const quic_cid &cid) = 0;
    virtual void connection_close(uint64_t error_code, bool application) = 0;

protected:
    ~quic_frame_visitor() = default;
};

// Every frame of plaintext in order. The frames before an error have been
// handed on.
quic_frame_error walk_quic_frames(byte_view plaintext, quic_frame_visitor &visitor);
