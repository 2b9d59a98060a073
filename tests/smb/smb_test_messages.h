// SMB2 messages made by hand for the tests: a header, the bodies of the
// commands the carving follows, and the session framing with compounding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "smb/smb2_message.h"

namespace smb_test {

inline void put16(std::string &s, uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
}
inline void put32(std::string &s, uint32_t v) {
    put16(s, uint16_t(v));
    put16(s, uint16_t(v >> 16));
}
inline void put64(std::string &s, uint64_t v) {
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}
inline std::string utf16(const std::string &ascii) {
    std::string out;
    for (char c : ascii) put16(out, uint8_t(c));
    return out;
}

struct header_fields {
    uint16_t command = 0;
    uint64_t message_id = 0;
    bool response = false;
    uint32_t status = 0;
    uint32_t flags = 0;  // beyond the response bit
    uint32_t tree_id = 1;
    uint64_t session_id = 0x1000;
};

inline std::string header(const header_fields &h) {
    std::string s = "\xfeSMB";
    put16(s, 64);
    put16(s, 1);  // credit charge
    put32(s, h.status);
    put16(s, h.command);
    put16(s, 1);
    put32(s, h.flags | (h.response ? smb2_flag_response : 0));
    put32(s, 0);  // next command, set by compound()
    put64(s, h.message_id);
    put32(s, 0);
    put32(s, h.tree_id);
    put64(s, h.session_id);
    s += std::string(16, '\0');
    return s;
}

inline header_fields request(smb2_command command, uint64_t id) {
    header_fields h;
    h.command = uint16_t(command);
    h.message_id = id;
    return h;
}
inline header_fields response(smb2_command command, uint64_t id) {
    header_fields h = request(command, id);
    h.response = true;
    return h;
}

inline void put_file(std::string &s, uint64_t file) {
    put64(s, file);
    put64(s, file + 0x100);
}

inline std::string tree_connect_request(uint64_t id, const std::string &path) {
    std::string s = header(request(smb2_command::tree_connect, id));
    put16(s, 9);
    put16(s, 0);
    put16(s, 64 + 8);
    put16(s, uint16_t(utf16(path).size()));
    return s + utf16(path);
}
inline std::string create_request(uint64_t id, const std::string &name, uint32_t flags = 0) {
    header_fields h = request(smb2_command::create, id);
    h.flags = flags;
    std::string s = header(h);
    put16(s, 57);
    s += std::string(42, '\0');
    put16(s, 64 + 56);
    put16(s, uint16_t(utf16(name).size()));
    put32(s, 0);
    put32(s, 0);
    return s + utf16(name);
}
inline std::string create_response(uint64_t id, uint64_t file, uint64_t end_of_file) {
    std::string s = header(response(smb2_command::create, id));
    put16(s, 89);
    s += std::string(46, '\0');
    put64(s, end_of_file);
    put32(s, 0);
    put32(s, 0);
    put_file(s, file);
    put32(s, 0);
    put32(s, 0);
    return s;
}
inline std::string read_request(uint64_t id, uint64_t file, uint64_t offset, uint32_t length, uint32_t flags = 0) {
    header_fields h = request(smb2_command::read, id);
    h.flags = flags;
    std::string s = header(h);
    put16(s, 49);
    put16(s, 0);
    put32(s, length);
    put64(s, offset);
    if (file == UINT64_MAX) s += std::string(16, '\xff');
    else put_file(s, file);
    s += std::string(17, '\0');
    return s;
}
inline std::string read_response(uint64_t id, const std::string &data, uint32_t status = 0) {
    header_fields h = response(smb2_command::read, id);
    h.status = status;
    std::string s = header(h);
    put16(s, 17);
    s += char(80);
    s += '\0';
    put32(s, uint32_t(data.size()));
    put32(s, 0);
    put32(s, 0);
    return s + data;
}
inline std::string write_request(uint64_t id, uint64_t file, uint64_t offset, const std::string &data) {
    std::string s = header(request(smb2_command::write, id));
    put16(s, 49);
    put16(s, 64 + 48);
    put32(s, uint32_t(data.size()));
    put64(s, offset);
    put_file(s, file);
    s += std::string(16, '\0');
    return s + data;
}
inline std::string close_request(uint64_t id, uint64_t file, uint32_t flags = 0) {
    header_fields h = request(smb2_command::close, id);
    h.flags = flags;
    std::string s = header(h);
    put16(s, 24);
    put16(s, 0);
    put32(s, 0);
    if (file == UINT64_MAX) s += std::string(16, '\xff');
    else put_file(s, file);
    return s;
}
inline std::string close_response(uint64_t id, uint64_t end_of_file = 0, bool with_size = false) {
    std::string s = header(response(smb2_command::close, id));
    put16(s, 60);
    put16(s, with_size ? 1 : 0);
    s += std::string(44, '\0');
    put64(s, end_of_file);
    put32(s, 0);
    return s;
}
inline std::string error_response(smb2_command command, uint64_t id, uint32_t status, bool async = false) {
    header_fields h = response(command, id);
    h.status = status;
    h.flags = async ? smb2_flag_async : 0;
    std::string s = header(h);
    put16(s, 9);
    s += std::string(7, '\0');
    return s;
}

// Plain LZ77 of literals only: a clear flag bit per byte, the bits after
// the last set.
inline std::string lz77_literals(const std::string &bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 32) {
        const size_t count = std::min<size_t>(32, bytes.size() - at);
        put32(out, count == 32 ? 0 : uint32_t((uint64_t(1) << (32 - count)) - 1));
        out += bytes.substr(at, count);
    }
    return out;
}

// An unchained compression transform of message: its first raw_bytes as
// they are, the rest in algorithm (2: plain LZ77 of literals; else the
// bytes as given in compressed).
inline std::string compressed_transform(const std::string &message, size_t raw_bytes, uint16_t algorithm = 2,
                                        const std::string &compressed = std::string()) {
    std::string s = "\xfcSMB";
    put32(s, uint32_t(message.size() - raw_bytes));
    put16(s, algorithm);
    put16(s, 0);
    put32(s, uint32_t(raw_bytes));
    return s + message.substr(0, raw_bytes) +
           (algorithm == 2 && compressed.empty() ? lz77_literals(message.substr(raw_bytes)) : compressed);
}

// One session message of the messages, compounded: each but the last
// padded to eight bytes and pointing at the next.
inline std::string session(std::vector<std::string> messages) {
    std::string body;
    for (size_t i = 0; i < messages.size(); i++) {
        std::string m = messages[i];
        if (i + 1 < messages.size()) {
            m.resize((m.size() + 7) / 8 * 8, '\0');
            uint32_t next = uint32_t(m.size());
            m[20] = char(next & 0xFF);
            m[21] = char(next >> 8 & 0xFF);
        }
        body += m;
    }
    std::string s(1, '\0');
    s += char(body.size() >> 16 & 0xFF);
    s += char(body.size() >> 8 & 0xFF);
    s += char(body.size() & 0xFF);
    return s + body;
}

}  // namespace smb_test
