// Helpers shared by the unit tests: scratch directories, files, and
// captures built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> bytes;

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    const std::string &path() const { return dir; }
    std::string file(const std::string &name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string test_data(const std::string &name);  // path of a file under tests/data
bool read_file(const std::string &path, std::string *contents);
std::string read_file(const std::string &path);  // empty when unreadable
bool write_file(const std::string &path, const void *data, size_t len);
bool write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);  // sorted names, no . or ..

// data compressed by zlib's deflate: window_bits 31 gives gzip, 15 the zlib
// wrapper, -15 raw deflate.
std::string deflate_coded(const std::string &data, int window_bits);
// A frame of zstd's format 0.5 holding data in one raw block (under 512 KiB):
// libzstd still reads these legacy frames, as `zstd -dc` does.
std::string zstd_v05_frame(const std::string &data);
// Text of len bytes that compresses, but not to nothing, so cutting it shows.
std::string sample_text(size_t len);

// One record of a capture file.
struct capture_record {
    uint32_t tv_sec = 0;
    uint32_t tv_usec = 0;
    bytes data;             // captured bytes
    uint32_t wire_len = 0;  // 0: the same as data.size()
};

// A classic pcap file (version 2.4) with the given records, in the host's
// byte order or swapped.
bytes make_pcap(uint32_t linktype, const std::vector<capture_record> &records, bool swapped = false,
                uint32_t snaplen = 65535);

// Frame builders for hand-made packets.
bytes ipv4_tcp_packet(const std::string &src, const std::string &dst, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint8_t flags, const std::string &payload);
bytes ipv6_tcp_packet(const std::string &src, const std::string &dst, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint8_t flags, const std::string &payload);
bytes ethernet_frame(uint16_t ethertype, const bytes &payload);

constexpr uint8_t TH_FIN = 0x01;
constexpr uint8_t TH_SYN = 0x02;
constexpr uint8_t TH_RST = 0x04;
constexpr uint8_t TH_ACK = 0x10;
