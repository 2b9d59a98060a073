#include "input/pcapng_many_link_types.h"

#include <cerrno>
#include <cstring>

#include "input/capture_headers.h"
#include "input/capture_stream.h"

namespace {

constexpr size_t read_bytes = 1 << 20;

}  // namespace

pcapng_many_link_types::pcapng_many_link_types(capture_stream &stream_) : stream(stream_) {
    big_endian = stream.big_endian_section();
    std::string why;
    for (const std::vector<uint8_t> &block : stream.section_interface_blocks()) {
        pcapng_interface interface;
        // An interface the walk kept but cannot read still holds its
        // place: its packets are counted as lost, the others' numbers stay.
        if (!read_interface_block(byte_view{block.data(), block.size()}, big_endian, &interface, &why))
            interface.link_type = -1;
        interfaces.push_back(interface);
    }
    stream.pass_every_block();
}

bool pcapng_many_link_types::have(size_t bytes, bool *read_failed) {
    *read_failed = false;
    if (len - pos >= bytes) return true;
    if (pos > 0) {
        memmove(buffer.data(), buffer.data() + pos, len - pos);
        len -= pos;
        buffer_offset += pos;
        pos = 0;
    }
    if (buffer.size() < bytes + read_bytes) buffer.resize(bytes + read_bytes);
    while (len < bytes) {
        ssize_t got = stream.read(buffer.data() + len, buffer.size() - len);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) *read_failed = true;
        if (got <= 0) return false;
        len += size_t(got);
    }
    return true;
}

pcapng_many_link_types::step pcapng_many_link_types::next(capture_frame *frame, int *link_type, std::string *error) {
    if (given_back) {
        given_back = false;
        *frame = last_frame;
        *link_type = last_link_type;
        return step::packet;
    }
    for (;;) {
        bool failed = false;
        if (!have(pcapng_section_header_prefix_bytes, &failed)) {
            if (failed) *error = strerror(errno);
            if (failed) return step::failed;
            if (len == pos) return step::end;
        }
        pcapng_block_header header;
        const byte_view head{buffer.data() + pos, len - pos};
        const uint64_t at = buffer_offset + pos;
        if (!read_pcapng_block_header(head, big_endian, &header) || !pcapng_block_length_sane(header.total_length) ||
            !have(header.total_length, &failed)) {
            if (failed) {
                *error = strerror(errno);
                return step::failed;
            }
            *error = "a pcapng block cut short or of an impossible length, " + std::to_string(at) +
                     " bytes past the first interface of another link type; the rest of the capture is lost";
            return step::damaged;
        }
        const byte_view block{buffer.data() + pos, header.total_length};
        pos += header.total_length;
        step taken = take_block(block, header.type, frame, link_type, error);
        if (taken != step::end) return taken;
    }
}

// step::end here: the block carried no packet, the walk goes on.
pcapng_many_link_types::step pcapng_many_link_types::take_block(byte_view block, uint32_t type, capture_frame *frame,
                                                                int *link_type, std::string *error) {
    if (type == pcapng_section_header_type) {
        pcapng_block_header header;
        read_pcapng_block_header(block, big_endian, &header);
        big_endian = header.big_endian;
        interfaces.clear();
        return step::end;
    }
    if (type == pcapng_interface_description_type) {
        pcapng_interface interface;
        std::string why;
        if (!read_interface_block(block, big_endian, &interface, &why)) interface.link_type = -1;
        if (interfaces.size() < pcapng_interfaces_max) interfaces.push_back(interface);
        return step::end;
    }
    if (!is_packet_block(type)) return step::end;
    pcapng_packet packet;
    const uint32_t snaplen = interfaces.empty() ? 0 : interfaces[0].snaplen_bytes;
    if (!read_packet_block(block, type, big_endian, snaplen, &packet, error)) {
        *error += "; the rest of the capture is lost";
        return step::damaged;
    }
    if (packet.interface_id >= interfaces.size() || interfaces[packet.interface_id].link_type < 0) {
        unknown_interface_packets++;
        return step::end;
    }
    const pcapng_interface &interface = interfaces[packet.interface_id];
    last_frame = frame_of_packet(packet, interface);
    last_link_type = interface.link_type;
    *frame = last_frame;
    *link_type = last_link_type;
    return step::packet;
}
