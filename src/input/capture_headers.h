// The headers of the two savefile formats as the capture stream walks
// them on their way to a reader: the classic pcap file and record headers,
// and the pcapng block header (with a Section Header Block's byte order
// and a Decryption Secrets Block's content). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_view.h"

constexpr size_t pcap_file_header_bytes = 24;
constexpr size_t pcap_record_header_bytes = 16;
// Type and total length; a Section Header Block's byte-order magic follows.
constexpr size_t pcapng_block_header_bytes = 8;
constexpr size_t pcapng_section_header_prefix_bytes = 12;
// An Interface Description Block's header and link type, what the walk
// looks at of one; every block is at least as long.
constexpr size_t pcapng_interface_prefix_bytes = 10;
// The least block: type, total length and its trailing copy.
constexpr uint32_t pcapng_smallest_block_bytes = 12;
// libpcap refuses a larger block (its MAX_BLOCKSIZE), so nothing past one is read.
constexpr uint32_t pcapng_largest_block_bytes = 16 * 1024 * 1024;
// The largest record libpcap reads for the link types brisand decodes
// (its max_snaplen_for_dlt); a larger captured length is a damaged header.
constexpr uint32_t largest_record_bytes = 262144;

constexpr uint32_t pcapng_section_header_type = 0x0A0D0D0A;
constexpr uint32_t pcapng_decryption_secrets_type = 0x0000000A;

enum class capture_format {
    unknown,  // passed on unwalked: the reader names what it is
    pcap,     // classic savefile, either byte order and time precision
    pcapng,
};

// What the first four bytes announce.
capture_format format_of_magic(byte_view head);

struct pcap_file_facts {
    bool big_endian = false;
    uint32_t fraction_units = 1000000;              // per second: 1e6, or 1e9 for nanosecond files
    uint32_t snaplen_bytes = largest_record_bytes;  // the header's, where it is a usable bound
};
// From the 24-byte file header; false for a magic of neither precision.
bool read_pcap_file_header(byte_view header, pcap_file_facts *facts);

struct pcap_record_header {
    uint32_t seconds = 0;
    uint32_t fraction = 0;  // in the file's fraction units
    uint32_t caplen = 0;
    uint32_t wirelen = 0;
};
pcap_record_header read_pcap_record_header(byte_view header, bool big_endian);
// What the reader would refuse, ending the file there: a captured length
// no capture tool writes.
bool record_header_damaged(const pcap_record_header &record);
// What a capture tool writes, for resynchronisation: stricter than the
// reader's own check so that payload bytes are not taken for a header.
// `previous_seconds` is the time of the last record read whole, or
// negative for none: a capture does not jump by more than
// resync_time_window_seconds between two records.
constexpr int64_t resync_time_window_seconds = 86400;
bool record_header_plausible(const pcap_record_header &record, const pcap_file_facts &facts, int64_t previous_seconds);

struct pcapng_block_header {
    uint32_t type = 0;
    uint32_t total_length = 0;  // bytes, header and trailer included
    bool big_endian = false;    // of the block: a Section Header Block's own order
};
// From the first 8 bytes (12 for a Section Header Block, whose magic says
// its order); false when the bytes are too few or a section header's magic
// is wrong.
bool read_pcapng_block_header(byte_view bytes, bool section_big_endian, pcapng_block_header *block);
// Whether the walk can follow the block to the next one.
bool pcapng_block_length_sane(uint32_t total_length);

struct decryption_secrets {
    uint32_t secrets_type = 0;
    byte_view data{nullptr, 0};
};
// The secrets of a whole Decryption Secrets Block; false when the block is
// too short for its fields or its secrets length runs past it, with the
// reason in *why.
bool read_decryption_secrets(byte_view block, bool big_endian, decryption_secrets *secrets, std::string *why);
