// The hellos taken out of real captures (tests/data/tls/hellos, made by
// tools/make_tls_hello_data.py) with what tshark decodes from each.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/md5.h"
#include "test_util.h"

// One hello: its message bytes and tshark's fields by name, lists joined by ';'.
struct tls_sample {
    std::string file;     // "tls12-s0-client-0.hs"
    std::string message;  // type, 24-bit length, body
    std::map<std::string, std::string> tshark;

    bool from_client() const { return file.find("-client-") != std::string::npos; }
    byte_view bytes() const { return byte_view{reinterpret_cast<const uint8_t *>(message.data()), message.size()}; }
    byte_view body() const { return bytes().from(4); }
    const std::string &field(const std::string &name) const { return tshark.at(name); }
};

inline std::vector<std::string> split_text(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

inline std::string tls_sample_path(const std::string &file) { return test_data("tls/hellos/" + file); }

// Every hello of hellos.tshark, in its order.
inline std::vector<tls_sample> tls_samples() {
    std::vector<std::string> lines = split_text(read_file(tls_sample_path("hellos.tshark")), '\n');
    std::vector<tls_sample> samples;
    if (lines.empty()) return samples;
    std::vector<std::string> names = split_text(lines[0], '\t');
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].empty()) continue;
        std::vector<std::string> values = split_text(lines[i], '\t');
        tls_sample sample;
        sample.file = values[0];
        sample.message = read_file(tls_sample_path(sample.file));
        for (size_t f = 1; f < names.size() && f < values.size(); f++) sample.tshark[names[f]] = values[f];
        samples.push_back(sample);
    }
    return samples;
}

// The sample of a file name; an empty one when there is none.
inline tls_sample tls_sample_named(const std::string &file) {
    for (const tls_sample &sample : tls_samples())
        if (sample.file == file) return sample;
    return tls_sample();
}

// Values joined by ';', as the table holds tshark's lists.
template <typename list_type>
std::string joined(const list_type &values) {
    std::string text;
    for (const auto &value : values) {
        if (!text.empty()) text += ';';
        std::ostringstream shown;
        shown << +value;
        text += shown.str();
    }
    return text;
}
inline std::string joined_text(const std::vector<std::string> &values) {
    std::string text;
    for (const std::string &value : values) text += (text.empty() ? "" : ";") + value;
    return text;
}
inline std::string hex_text(const uint8_t *bytes, size_t len) {
    std::vector<char> hex(2 * len + 1);
    return md5_t::makehex(hex.data(), hex.size(), bytes, len);
}
