// libFuzzer target: MS-XCA's plain LZ77 decoder on its own, at every room
// an SMB compression transform may declare, and the transform's undoing
// (unchained and chained) over the same bytes. The first two bytes choose
// the room (in 16-byte units, up to 1 MiB); the rest is the stream, or
// with the first bit of the room's first byte set, the transform.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "smb/plain_lz77.h"
#include "smb/smb2_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t room = (size_t(data[0] & 0x7F) << 8 | data[1]) * 16;
    byte_view input{data + 2, size - 2};
    if (data[0] & 0x80) {
        std::vector<uint8_t> out;
        if (decompress_message(input, out) == smb_decompression::ok && out.size() > smb_max_message_bytes) abort();
        return 0;
    }
    std::vector<uint8_t> out(room);
    size_t made = 0;
    decode_plain_lz77(input, out.data(), room, &made);
    if (made > room) {
        fprintf(stderr, "made %zu bytes in a room of %zu\n", made, room);
        abort();
    }
    return 0;
}
