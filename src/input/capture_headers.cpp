#include "input/capture_headers.h"

#include <initializer_list>
#include <string>

namespace {

constexpr uint32_t pcap_magic_microseconds = 0xA1B2C3D4;
constexpr uint32_t pcap_magic_nanoseconds = 0xA1B23C4D;
constexpr uint32_t pcapng_byte_order_magic = 0x1A2B3C4D;

uint32_t u32_in(byte_view bytes, size_t offset, bool big_endian) {
    return big_endian ? bytes.be32(offset) : bytes.le32(offset);
}

}  // namespace

capture_format format_of_magic(byte_view head) {
    if (!head.has(0, 4)) return capture_format::unknown;
    uint32_t be = head.be32(0), le = head.le32(0);
    if (be == pcapng_section_header_type) return capture_format::pcapng;
    for (uint32_t magic : {pcap_magic_microseconds, pcap_magic_nanoseconds})
        if (be == magic || le == magic) return capture_format::pcap;
    return capture_format::unknown;
}

bool read_pcap_file_header(byte_view header, pcap_file_facts *facts) {
    if (!header.has(0, pcap_file_header_bytes)) return false;
    uint32_t be = header.be32(0), le = header.le32(0);
    facts->big_endian = be == pcap_magic_microseconds || be == pcap_magic_nanoseconds;
    uint32_t magic = facts->big_endian ? be : le;
    if (magic != pcap_magic_microseconds && magic != pcap_magic_nanoseconds) return false;
    facts->fraction_units = magic == pcap_magic_nanoseconds ? 1000000000 : 1000000;
    // 0, or more than any reader allows, bounds nothing (libpcap then takes
    // its own largest).
    uint32_t snaplen = u32_in(header, 16, facts->big_endian);
    facts->snaplen_bytes = snaplen == 0 || snaplen > largest_record_bytes ? largest_record_bytes : snaplen;
    return true;
}

pcap_record_header read_pcap_record_header(byte_view header, bool big_endian) {
    pcap_record_header record;
    record.seconds = u32_in(header, 0, big_endian);
    record.fraction = u32_in(header, 4, big_endian);
    record.caplen = u32_in(header, 8, big_endian);
    record.wirelen = u32_in(header, 12, big_endian);
    return record;
}

bool record_header_damaged(const pcap_record_header &record) { return record.caplen > largest_record_bytes; }

// A tool captures at least a byte and at most its snapshot length of a
// frame, and writes the time's fraction below a second. Zeros (a hole,
// padding) fail here, and so do most pieces of the header after a record
// taken at a wrong offset.
bool record_header_plausible(const pcap_record_header &record, const pcap_file_facts &facts, int64_t previous_seconds) {
    if (record.caplen == 0 || record.caplen > record.wirelen || record.caplen > facts.snaplen_bytes ||
        record.fraction >= facts.fraction_units)
        return false;
    if (previous_seconds < 0) return true;
    int64_t jump = int64_t(record.seconds) - previous_seconds;
    return jump <= resync_time_window_seconds && jump >= -resync_time_window_seconds;
}

bool read_pcapng_block_header(byte_view bytes, bool section_big_endian, pcapng_block_header *block) {
    if (!bytes.has(0, pcapng_block_header_bytes)) return false;
    // The section header's type reads the same in both orders; its own
    // magic tells the order of everything in its section, its length too.
    block->type = bytes.be32(0);
    if (block->type == pcapng_section_header_type) {
        if (!bytes.has(0, pcapng_section_header_prefix_bytes)) return false;
        if (bytes.be32(8) == pcapng_byte_order_magic) {
            block->big_endian = true;
        } else if (bytes.le32(8) == pcapng_byte_order_magic) {
            block->big_endian = false;
        } else {
            return false;
        }
    } else {
        block->big_endian = section_big_endian;
        block->type = u32_in(bytes, 0, section_big_endian);
    }
    block->total_length = u32_in(bytes, 4, block->big_endian);
    return true;
}

bool pcapng_block_length_sane(uint32_t total_length) {
    return total_length >= pcapng_smallest_block_bytes && total_length % 4 == 0 &&
           total_length <= pcapng_largest_block_bytes;
}

// Type, total length, secrets type, secrets length, the secrets, padding
// to 32 bits, options, the trailing length.
bool read_decryption_secrets(byte_view block, bool big_endian, decryption_secrets *secrets, std::string *why) {
    constexpr size_t fixed_bytes = 16;
    constexpr size_t trailer_bytes = 4;
    if (!block.has(0, fixed_bytes + trailer_bytes)) {
        *why = "a block of " + std::to_string(block.len) + " bytes is too short for its fields";
        return false;
    }
    uint32_t length = u32_in(block, 12, big_endian);
    size_t room = block.len - fixed_bytes - trailer_bytes;
    if (length > room) {
        *why = "its secrets length of " + std::to_string(length) + " bytes runs past the " + std::to_string(room) +
               " bytes the block has for them";
        return false;
    }
    secrets->secrets_type = u32_in(block, 8, big_endian);
    secrets->data = block.from(fixed_bytes).first(length);
    return true;
}
