// Builds HTTP/2 bytes for the tests: frames, SETTINGS, and header blocks
// encoded by libnghttp2's deflater (an encoder independent of the decoding
// under test), one encoder per direction as a real peer keeps.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_view.h"
#include "http2/h2_frame.h"

typedef std::vector<std::pair<std::string, std::string>> test_fields;

inline byte_view view_of(const std::string &bytes) {
    return byte_view{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
}

inline std::string be32_text(uint32_t value) {
    return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

inline std::string h2_frame(h2_frame_type type, uint8_t flags, uint32_t stream, const std::string &payload) {
    uint32_t len = uint32_t(payload.size());
    std::string out{char(len >> 16), char(len >> 8), char(len), char(type), char(flags)};
    return out + be32_text(stream) + payload;
}

inline std::string settings_frame(const std::vector<std::pair<uint16_t, uint32_t>> &values = {}) {
    std::string payload;
    for (const auto &value : values)
        payload += std::string{char(value.first >> 8), char(value.first)} + be32_text(value.second);
    return h2_frame(h2_frame_type::settings, 0, 0, payload);
}

inline std::string padded(const std::string &content, uint8_t pad_bytes) {
    return std::string(1, char(pad_bytes)) + content + std::string(pad_bytes, '\0');
}

class hpack_encoder {
public:
    hpack_encoder() { nghttp2_hd_deflate_new(&deflater, 4096); }
    ~hpack_encoder() { nghttp2_hd_deflate_del(deflater); }
    std::string block(const test_fields &fields) {
        std::vector<nghttp2_nv> nv;
        for (const auto &f : fields) {
            nv.push_back(nghttp2_nv{(uint8_t *)f.first.data(), (uint8_t *)f.second.data(), f.first.size(),
                                    f.second.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string out(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
        ssize_t len = nghttp2_hd_deflate_hd(deflater, (uint8_t *)&out[0], out.size(), nv.data(), nv.size());
        out.resize(len > 0 ? size_t(len) : 0);
        return out;
    }

private:
    hpack_encoder(const hpack_encoder &) = delete;
    hpack_encoder &operator=(const hpack_encoder &) = delete;
    nghttp2_hd_deflater *deflater = nullptr;
};

inline std::string client_preface() { return std::string(h2_client_preface, h2_client_preface_bytes); }

inline test_fields get_request(const std::string &path) {
    return {{":method", "GET"}, {":scheme", "http"}, {":authority", "example.test"}, {":path", path}};
}
