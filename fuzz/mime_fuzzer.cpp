// libFuzzer target: arbitrary bytes as a multipart body and its boundary,
// through the walk of its parts (nested ones too), each part's header
// fields and parameters, and the undoing of its transfer encoding. HTTP
// carving reaches these only through a whole message of a flow, so this
// target feeds them directly.
//
// The first byte is the boundary's length (at most 70); the boundary's
// bytes follow, then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/mime_multipart.h"
#include "mime/mime_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t boundary_bytes = std::min<size_t>(data[0] % 71, size - 1);
    const std::string boundary(reinterpret_cast<const char *>(data + 1), boundary_bytes);
    const byte_view body{data + 1 + boundary_bytes, size - 1 - boundary_bytes};
    (void)multipart_boundary("multipart/form-data; boundary=\"" + boundary + "\"");
    const multipart_walk walk = walk_multipart(body, boundary);
    uint64_t decoded = 0;
    for (const mime_part &part : walk.parts) {
        // Every span lies inside the body, whatever it held.
        if (part.content.offset > body.len || part.content.len > body.len - part.content.offset) __builtin_trap();
        (void)mime_parameter(part.head.disposition, "filename");
        const byte_view content{body.data + part.content.offset, size_t(part.content.len)};
        decode_transfer(part.head.transfer_encoding, content, [&decoded](const uint8_t *, size_t len) {
            decoded += len;
            return true;
        });
        decode_base64(content, [](const uint8_t *, size_t) { return true; });
        decode_quoted_printable(content, [](const uint8_t *, size_t) { return true; });
    }
    return decoded > size * 4 ? 1 : 0;
}
