#include "quic/quic_frames.h"

namespace {

constexpr uint64_t max_stream_offset = (uint64_t(1) << 62) - 1;  // RFC 9000 section 19.8

// A cursor over a packet's frames: each read fails past the end.
struct frame_reader {
    byte_view bytes;
    size_t at = 0;

    bool varint(uint64_t *value) {
        size_t used = 0;
        if (!read_quic_varint(bytes, at, value, &used)) return false;
        at += used;
        return true;
    }
    bool skip_varints(int count) {
        uint64_t ignored = 0;
        for (int i = 0; i < count; i++)
            if (!varint(&ignored)) return false;
        return true;
    }
    bool take(uint64_t count, byte_view *out) {
        if (!bytes.has(at, count)) return false;
        *out = byte_view{bytes.data + at, size_t(count)};
        at += size_t(count);
        return true;
    }
    bool skip(uint64_t count) {
        byte_view ignored{nullptr, 0};
        return take(count, &ignored);
    }
};

quic_frame_error ack(frame_reader &r, bool ecn) {
    uint64_t ranges = 0;
    if (!r.skip_varints(2) || !r.varint(&ranges) || !r.skip_varints(1)) return quic_frame_error::truncated;
    // Each range is at least 2 bytes: a hostile count ends at the packet's end.
    for (uint64_t i = 0; i < ranges; i++)
        if (!r.skip_varints(2)) return quic_frame_error::truncated;
    if (ecn && !r.skip_varints(3)) return quic_frame_error::truncated;
    return quic_frame_error::none;
}

quic_frame_error stream(frame_reader &r, uint64_t type, quic_frame_visitor &visitor) {
    uint64_t id = 0, offset = 0, length = 0;
    if (!r.varint(&id)) return quic_frame_error::truncated;
    if ((type & 0x04) && !r.varint(&offset)) return quic_frame_error::truncated;
    if (type & 0x02) {
        if (!r.varint(&length)) return quic_frame_error::truncated;
    } else {
        length = r.bytes.len - r.at;  // to the end of the packet
    }
    byte_view data{nullptr, 0};
    if (!r.take(length, &data)) return quic_frame_error::truncated;
    if (offset + length > max_stream_offset || offset > max_stream_offset) return quic_frame_error::invalid_field;
    visitor.stream(id, offset, data, type & 0x01);
    return quic_frame_error::none;
}

quic_frame_error crypto(frame_reader &r, quic_frame_visitor &visitor) {
    uint64_t offset = 0, length = 0;
    byte_view data{nullptr, 0};
    if (!r.varint(&offset) || !r.varint(&length) || !r.take(length, &data)) return quic_frame_error::truncated;
    if (offset > max_stream_offset || offset + length > max_stream_offset) return quic_frame_error::invalid_field;
    visitor.crypto(offset, data);
    return quic_frame_error::none;
}

quic_frame_error new_connection_id(frame_reader &r, quic_frame_visitor &visitor) {
    byte_view cid{nullptr, 0};
    if (!r.skip_varints(2) || !r.bytes.has(r.at, 1)) return quic_frame_error::truncated;
    const uint8_t len = r.bytes.u8(r.at++);
    if (len < 1 || len > quic_max_cid_bytes) return quic_frame_error::invalid_field;
    if (!r.take(len, &cid) || !r.skip(16)) return quic_frame_error::truncated;  // 16: the reset token
    visitor.new_connection_id(quic_cid_of(cid));
    return quic_frame_error::none;
}

quic_frame_error connection_close(frame_reader &r, bool application, quic_frame_visitor &visitor) {
    uint64_t code = 0, reason_length = 0;
    if (!r.varint(&code) || (!application && !r.skip_varints(1)) || !r.varint(&reason_length) || !r.skip(reason_length))
        return quic_frame_error::truncated;
    visitor.connection_close(code, application);
    return quic_frame_error::none;
}

// The frames whose fields are varints only: how many each has.
int varint_fields(uint64_t type) {
    switch (type) {
    case 0x05: return 2;  // STOP_SENDING
    case 0x10: return 1;  // MAX_DATA
    case 0x11: return 2;  // MAX_STREAM_DATA
    case 0x12:
    case 0x13: return 1;  // MAX_STREAMS
    case 0x14: return 1;  // DATA_BLOCKED
    case 0x15: return 2;  // STREAM_DATA_BLOCKED
    case 0x16:
    case 0x17: return 1;  // STREAMS_BLOCKED
    case 0x19: return 1;  // RETIRE_CONNECTION_ID
    default: return -1;
    }
}

quic_frame_error one_frame(frame_reader &r, uint64_t type, quic_frame_visitor &visitor) {
    if (type >= 0x08 && type <= 0x0f) return stream(r, type, visitor);
    const int fields = varint_fields(type);
    if (fields > 0) return r.skip_varints(fields) ? quic_frame_error::none : quic_frame_error::truncated;
    uint64_t id = 0, code = 0, size = 0;
    switch (type) {
    case 0x00:  // PADDING
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
        return quic_frame_error::none;
    case 0x02:
    case 0x03: return ack(r, type == 0x03);
    case 0x04:
        if (!r.varint(&id) || !r.varint(&code) || !r.varint(&size)) return quic_frame_error::truncated;
        visitor.reset_stream(id, code, size);
        return quic_frame_error::none;
    case 0x06: return crypto(r, visitor);
    case 0x07: return r.varint(&size) && r.skip(size) ? quic_frame_error::none : quic_frame_error::truncated;
    case 0x18: return new_connection_id(r, visitor);
    case 0x1a:
    case 0x1b: return r.skip(8) ? quic_frame_error::none : quic_frame_error::truncated;  // PATH_CHALLENGE/RESPONSE
    case 0x1c:
    case 0x1d: return connection_close(r, type == 0x1d, visitor);
    case 0x30: r.at = r.bytes.len; return quic_frame_error::none;  // DATAGRAM to the packet's end
    case 0x31: return r.varint(&size) && r.skip(size) ? quic_frame_error::none : quic_frame_error::truncated;
    default: return quic_frame_error::unknown_frame;
    }
}

}  // namespace

const char *quic_frame_error_name(quic_frame_error error) {
    switch (error) {
    case quic_frame_error::none: return "none";
    case quic_frame_error::truncated: return "truncated";
    case quic_frame_error::unknown_frame: return "unknown_frame";
    case quic_frame_error::invalid_field: return "invalid_field";
    }
    return "?";
}

quic_frame_error walk_quic_frames(byte_view plaintext, quic_frame_visitor &visitor) {
    frame_reader r{plaintext, 0};
    while (r.at < plaintext.len) {
        // PADDING runs are long in Initials: stepped over byte by byte
        // without the varint reader.
        if (plaintext.data[r.at] == 0) {
            r.at++;
            continue;
        }
        uint64_t type = 0;
        if (!r.varint(&type)) return quic_frame_error::truncated;
        quic_frame_error error = one_frame(r, type, visitor);
        if (error != quic_frame_error::none) return error;
    }
    return quic_frame_error::none;
}
