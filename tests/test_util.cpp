#include "test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

scratch_dir::scratch_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisand_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) dir = buf.data();
}

static void remove_tree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                chmod(child.c_str(), 0700);
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

scratch_dir::~scratch_dir() {
    if (!dir.empty()) remove_tree(dir);
}

std::string test_data(const std::string &name) { return std::string(TEST_DATA_DIR) + "/" + name; }

bool read_file(const std::string &path, std::string *contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *contents = ss.str();
    return true;
}

std::string read_file(const std::string &path) {
    std::string contents;
    read_file(path, &contents);
    return contents;
}

bool write_file(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

bool write_file(const std::string &path, const std::string &contents) {
    return write_file(path, contents.data(), contents.size());
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

static void put32(bytes &out, uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + 4);
}

static void put16(bytes &out, uint16_t v, bool swapped) {
    if (swapped) v = __builtin_bswap16(v);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + 2);
}

bytes make_pcap(uint32_t linktype, const std::vector<capture_record> &records, bool swapped, uint32_t snaplen) {
    bytes out;
    put32(out, 0xA1B2C3D4, swapped);
    put16(out, 2, swapped);
    put16(out, 4, swapped);
    put32(out, 0, swapped);
    put32(out, 0, swapped);
    put32(out, snaplen, swapped);
    put32(out, linktype, swapped);
    for (const capture_record &r : records) {
        put32(out, r.tv_sec, swapped);
        put32(out, r.tv_usec, swapped);
        put32(out, uint32_t(r.data.size()), swapped);
        put32(out, r.wire_len ? r.wire_len : uint32_t(r.data.size()), swapped);
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

static void put_be16(bytes &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

static void put_be32(bytes &out, uint32_t v) {
    put_be16(out, uint16_t(v >> 16));
    put_be16(out, uint16_t(v));
}

static bytes tcp_segment(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags, const std::string &payload) {
    bytes seg;
    put_be16(seg, sport);
    put_be16(seg, dport);
    put_be32(seg, seq);
    put_be32(seg, 0);       // ack
    seg.push_back(5 << 4);  // data offset: 20 bytes
    seg.push_back(flags);
    put_be16(seg, 65535);  // window
    put_be16(seg, 0);      // checksum, not verified
    put_be16(seg, 0);      // urgent pointer
    seg.insert(seg.end(), payload.begin(), payload.end());
    return seg;
}

bytes ipv4_tcp_packet(const std::string &src, const std::string &dst, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint8_t flags, const std::string &payload) {
    bytes seg = tcp_segment(sport, dport, seq, flags, payload);
    bytes pkt;
    pkt.push_back(0x45);
    pkt.push_back(0);
    put_be16(pkt, uint16_t(20 + seg.size()));
    put_be16(pkt, 0);       // identification
    put_be16(pkt, 0x4000);  // don't fragment
    pkt.push_back(64);
    pkt.push_back(6);
    put_be16(pkt, 0);
    uint8_t a[4];
    inet_pton(AF_INET, src.c_str(), a);
    pkt.insert(pkt.end(), a, a + 4);
    inet_pton(AF_INET, dst.c_str(), a);
    pkt.insert(pkt.end(), a, a + 4);
    pkt.insert(pkt.end(), seg.begin(), seg.end());
    return pkt;
}

bytes ipv6_tcp_packet(const std::string &src, const std::string &dst, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint8_t flags, const std::string &payload) {
    bytes seg = tcp_segment(sport, dport, seq, flags, payload);
    bytes pkt;
    put_be32(pkt, 0x60000000);
    put_be16(pkt, uint16_t(seg.size()));
    pkt.push_back(6);
    pkt.push_back(64);
    uint8_t a[16];
    inet_pton(AF_INET6, src.c_str(), a);
    pkt.insert(pkt.end(), a, a + 16);
    inet_pton(AF_INET6, dst.c_str(), a);
    pkt.insert(pkt.end(), a, a + 16);
    pkt.insert(pkt.end(), seg.begin(), seg.end());
    return pkt;
}

bytes ethernet_frame(uint16_t ethertype, const bytes &payload) {
    bytes frame = {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10};
    put_be16(frame, ethertype);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::string deflate_coded(const std::string &data, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = uInt(out.size());
    int status = deflate(&zs, Z_FINISH);
    out.resize(status == Z_STREAM_END ? zs.total_out : 0);
    deflateEnd(&zs);
    return out;
}

std::string zstd_v05_frame(const std::string &data) {
    std::string frame("\x25\xb5\x2f\xfd\x00", 5);  // magic, then the smallest window
    frame += char(0x40 | (data.size() >> 16));     // raw block and its size
    frame += char(data.size() >> 8);
    frame += char(data.size());
    return frame + data + std::string("\xc0\x00\x00", 3);  // end block
}

std::string sample_text(size_t len) {
    std::string text;
    for (unsigned i = 0; text.size() < len; i++) text += "line " + std::to_string(i * 7919) + "\n";
    text.resize(len);
    return text;
}
