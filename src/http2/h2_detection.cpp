#include "http2/h2_detection.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

const char *h2_start_name(h2_start how) {
    switch (how) {
    case h2_start::none: return "none";
    case h2_start::prior_knowledge: return "prior_knowledge";
    case h2_start::alpn: return "alpn";
    case h2_start::upgrade: return "upgrade";
    case h2_start::mid_connection: return "mid_connection";
    }
    return "none";
}

namespace {

std::string lower(std::string text) {
    for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The header's field lines, one at a time: CR LF or a bare LF ends each,
// as the HTTP/1 framing reads them.
template <typename Each>
void each_field_line(byte_view header, Each each) {
    const char *text = reinterpret_cast<const char *>(header.data);
    size_t at = 0;
    bool first = true;  // the start line
    while (at < header.len) {
        const void *end = memchr(text + at, '\n', header.len - at);
        size_t line_end = end ? size_t(static_cast<const char *>(end) - text) : header.len;
        size_t len = line_end - at;
        if (len > 0 && text[at + len - 1] == '\r') len--;
        if (!first && !each(text + at, len)) return;
        first = false;
        at = line_end + 1;
    }
}

std::string trimmed(const char *text, size_t len) {
    size_t from = 0;
    while (from < len && (text[from] == ' ' || text[from] == '\t')) from++;
    while (len > from && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
    return std::string(text + from, len - from);
}

bool has_token(const std::string &list, const char *token) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = trimmed(list.data() + at, comma - at);
        if (strcasecmp(item.c_str(), token) == 0) return true;
        at = comma + 1;
    }
    return false;
}

bool starts_with(byte_view data, const char *text) {
    size_t len = strlen(text);
    return data.len >= len && memcmp(data.data, text, len) == 0;
}

// A request asks for h2c when its Upgrade list names it and it carries the
// HTTP2-Settings field (RFC 7540 section 3.2).
bool asks_for_h2c(byte_view header, std::string *settings) {
    std::string upgrade;
    return http1_field(header, "upgrade", &upgrade) && has_token(upgrade, "h2c") &&
           http1_field(header, "http2-settings", settings);
}

void read_upgrade_settings(const std::string &text, h2_peer_settings *settings) {
    std::string payload;
    if (!decode_base64url(text, &payload)) return;
    h2_setting values[64];
    byte_view view{reinterpret_cast<const uint8_t *>(payload.data()), payload.size()};
    size_t count = read_settings(view, values, 64);
    for (size_t i = 0; i < count; i++) {
        if (values[i].id == h2_setting_max_frame_size)
            settings->max_frame_bytes = std::max(settings->max_frame_bytes, values[i].value);
        if (values[i].id == h2_setting_header_table_size)
            settings->header_table_bytes = std::max(settings->header_table_bytes, values[i].value);
    }
}

bool find_upgrade(byte_view client, byte_view server, h2_layout *layout) {
    http_head request, response;
    if (parse_head(client, &request) != head_outcome::ok || !request.is_request) return false;
    std::string settings;
    if (!asks_for_h2c(client.first(request.header_len), &settings)) return false;
    if (parse_head(server, &response) != head_outcome::ok || response.is_request || response.status != 101)
        return false;
    layout->how = h2_start::upgrade;
    layout->upgrade_request = request;
    read_upgrade_settings(settings, &layout->upgrade_settings);
    uint64_t body = request.has_content_length ? request.content_length : 0;
    layout->upgrade_body_bytes = std::min<uint64_t>(body, client.len - request.head_len);
    uint64_t preface_at = request.head_len + layout->upgrade_body_bytes;
    layout->client_frames = starts_with_preface(client.from(size_t(preface_at)));
    layout->client_start = preface_at + (layout->client_frames ? h2_client_preface_bytes : 0);
    layout->server_start = response.head_len;
    return true;
}

// The flags each frame type defines (RFC 9113 section 6); a frame with
// others set is none a sender has sent.
uint8_t defined_flags(uint8_t type) {
    switch (h2_frame_type(type)) {
    case h2_frame_type::data: return h2_flag_end_stream | h2_flag_padded;
    case h2_frame_type::headers: return h2_flag_end_stream | h2_flag_end_headers | h2_flag_padded | h2_flag_priority;
    case h2_frame_type::settings:
    case h2_frame_type::ping: return h2_flag_ack;
    case h2_frame_type::push_promise: return h2_flag_end_headers | h2_flag_padded;
    case h2_frame_type::continuation: return h2_flag_end_headers;
    default: return 0;
    }
}

// A frame header as a sender writes it, by its type's fixed shape: which
// stream it may name, the length it must have.
bool plausible_frame_header(const h2_frame_header &header, byte_view raw) {
    if (header.type > uint8_t(h2_frame_type::continuation) || header.length > h2_default_max_frame_bytes) return false;
    if (raw.data[5] & 0x80) return false;  // the reserved bit
    if (header.flags & ~defined_flags(header.type)) return false;
    const bool connection = header.stream_id == 0;
    switch (h2_frame_type(header.type)) {
    case h2_frame_type::settings:
        return connection && header.length % 6 == 0 && (!(header.flags & h2_flag_ack) || header.length == 0);
    case h2_frame_type::ping: return connection && header.length == 8;
    case h2_frame_type::goaway: return connection && header.length >= 8;
    case h2_frame_type::window_update: return header.length == 4;
    case h2_frame_type::rst_stream: return !connection && header.length == 4;
    case h2_frame_type::priority: return !connection && header.length == 5;
    default: return !connection;
    }
}

bool carries_a_stream_or_settings(uint8_t type) {
    return type == uint8_t(h2_frame_type::headers) || type == uint8_t(h2_frame_type::data) ||
           type == uint8_t(h2_frame_type::settings) || type == uint8_t(h2_frame_type::window_update);
}

}  // namespace

bool begins_with_h2_frames(byte_view start, bool whole) {
    uint64_t at = 0;
    bool telling = false;
    for (unsigned frames = 0; frames < h2_frames_to_begin; frames++) {
        if (at == start.len) return whole && frames >= 2 && telling;
        if (at > start.len) return !whole && telling;  // the last frame runs past the first bytes
        h2_frame_header header;
        if (!read_frame_header(start.from(size_t(at)), &header)) return !whole && frames > 0 && telling;
        if (!plausible_frame_header(header, start.from(size_t(at)))) return false;
        telling |= carries_a_stream_or_settings(header.type);
        at += h2_frame_header_bytes + header.length;
    }
    return telling;
}

bool http1_field(byte_view header, const char *name, std::string *value) {
    size_t name_len = strlen(name);
    bool found = false;
    each_field_line(header, [&](const char *line, size_t len) {
        if (len <= name_len || line[name_len] != ':' || strncasecmp(line, name, name_len) != 0) return true;
        *value = trimmed(line + name_len + 1, len - name_len - 1);
        found = true;
        return false;
    });
    return found;
}

namespace {

// The preface, or a request asking for h2c: a connection's own start.
bool starts_as_h2_client(byte_view flow) {
    if (starts_with_preface(flow)) return true;
    http_head request;
    std::string settings;
    return parse_head(flow, &request) == head_outcome::ok && request.is_request &&
           asks_for_h2c(flow.first(request.header_len), &settings);
}

}  // namespace

h2_layout find_h2_layout(byte_view client, byte_view server, bool alpn_h2) {
    h2_layout layout;
    if (starts_with_preface(client)) {
        layout.how = alpn_h2 ? h2_start::alpn : h2_start::prior_knowledge;
        layout.client_frames = true;
        layout.client_start = h2_client_preface_bytes;
        return layout;
    }
    if (alpn_h2) {
        // The handshake said h2, yet the client sent no preface: only the
        // server's frames can be read.
        layout.how = h2_start::alpn;
        return layout;
    }
    if (find_upgrade(client, server, &layout)) return layout;
    if (starts_as_h2_client(server)) return layout;  // the sides are the other way round
    // Met in its middle: what the sides sent before the capture began,
    // SETTINGS and the header tables' entries among it, is not known.
    bool client_frames = begins_with_h2_frames(client, true), server_frames = begins_with_h2_frames(server, true);
    if (!client_frames && !server_frames) return layout;
    layout.how = h2_start::mid_connection;
    layout.client_frames = client_frames;
    layout.server_start = server_frames ? 0 : server.len;
    return layout;
}

bool begins_as_h2_client(byte_view flow) { return starts_as_h2_client(flow) || begins_with_h2_frames(flow, true); }

bool begins_as_h2_server(byte_view flow) {
    if (begins_with_h2_frames(flow, true)) return true;
    h2_frame_header header;
    if (read_frame_header(flow, &header) && header.type == uint8_t(h2_frame_type::settings) && header.stream_id == 0 &&
        header.flags == 0)
        return true;
    http_head response;
    return parse_head(flow, &response) == head_outcome::ok && !response.is_request && response.status == 101;
}

bool may_begin_h2_client(byte_view start, bool whole) {
    if (start.len == 0) return false;
    if (whole && start.len < h2_client_preface_bytes && memcmp(start.data, h2_client_preface, start.len) == 0)
        return false;  // a preface cut short, and nothing after it
    size_t common = std::min(start.len, h2_client_preface_bytes);
    if (memcmp(start.data, h2_client_preface, common) == 0 || begins_with_h2_frames(start, whole)) return true;
    // A request line: whether it asks for h2c shows only in its fields. As
    // for HTTP/1 carving, a start that no message can begin with (a quarter
    // of random payloads begin with a token) rules it out.
    http_head head;
    return parse_head(start, &head) != head_outcome::not_a_message && !cannot_start_message(start, whole) &&
           !starts_with(start, "HTTP/");
}

// A SETTINGS frame header as a server's first bytes: any length, type 4,
// no flags, stream 0; its first bytes alone may only be a part of it.
bool may_begin_settings_frame(byte_view start) {
    for (size_t at = 3; at < std::min(start.len, h2_frame_header_bytes); at++)
        if (start.data[at] != (at == 3 ? uint8_t(h2_frame_type::settings) : 0)) return false;
    return true;
}

bool may_begin_h2_server(byte_view start, bool whole) {
    if (start.len == 0) return false;
    const char *switching = "HTTP/1.1 101";
    bool as_101 = memcmp(start.data, switching, std::min(start.len, strlen(switching))) == 0;
    if (whole && start.len < h2_frame_header_bytes) return false;  // no SETTINGS frame, no 101 head
    return as_101 || may_begin_settings_frame(start) || begins_with_h2_frames(start, whole);
}

h2_header_block upgrade_request_block(byte_view request_bytes, const http_head &head) {
    h2_header_block block;
    block.kind = h2_block_kind::head;
    block.decoded = true;
    block.complete = true;
    auto add = [&block](const std::string &name, const std::string &value) {
        block.fields.kept_bytes += name.size() + value.size();
        block.fields.fields.push_back(h2_header_field{name, value});
    };
    add(":method", head.method);
    add(":path", head.target);
    add(":scheme", "http");
    if (!head.host.empty()) add(":authority", head.host);
    each_field_line(request_bytes.first(head.header_len), [&](const char *line, size_t len) {
        const void *colon = memchr(line, ':', len);
        if (!colon) return true;
        size_t name_len = size_t(static_cast<const char *>(colon) - line);
        add(lower(std::string(line, name_len)), trimmed(line + name_len + 1, len - name_len - 1));
        return true;
    });
    return block;
}

bool decode_base64url(const std::string &text, std::string *bytes) {
    uint32_t bits = 0;
    int have = 0;
    bytes->clear();
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '-' || c == '+') value = 62;
        else if (c == '_' || c == '/') value = 63;
        else if (c == '=') break;
        else return false;
        bits = bits << 6 | uint32_t(value);
        have += 6;
        if (have >= 8) {
            have -= 8;
            bytes->push_back(char((bits >> have) & 0xff));
        }
    }
    return true;
}
