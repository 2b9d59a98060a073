// libFuzzer target: both directions of an HTTP/2 connection as plaintext,
// through the carving of a connection: frame headers, padding, SETTINGS,
// CONTINUATION, HPACK with its dynamic table, pushes, resets, the h2c
// upgrade, holes where segments were lost, and the objects written for
// each stream (their heads, bodies and decoded bodies). The HTTP target
// reaches this only from a flow file of its own; here the fuzzer chooses
// the holes and which directions are carved as well.
//
// The input is three bytes, then "client SEP server" (SEP is
// fuzz_part_separator). The first byte chooses the mode:
//   bit 0: the TLS handshake chose h2 (ALPN)
//   bit 1: the client's objects are not written
//   bit 2: the server's objects are not written
//   bit 3: the client's bytes have a hole (bytes 1 and 2 place it)
//   bit 4: the server's bytes have that hole
//   bit 5: bodies are kept coded (-Z)
//   bit 6: the server's direction is not there
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "flow/tcpdemux.h"
#include "fuzz_parts.h"
#include "fuzz_scratch.h"
#include "http2/h2_objects.h"

namespace {

const uint64_t fuzz_decode_cap_bytes = 16 << 20;

h2_stream_bytes stream_of(const fuzz_holed_bytes &holed, const std::string &name_base) {
    h2_stream_bytes stream;
    stream.bytes = byte_view{reinterpret_cast<const uint8_t *>(holed.bytes.data()), holed.bytes.size()};
    stream.holes = holed.holes;
    stream.name_base = name_base;
    return stream;
}

void check_stream(const h2_stream_record &stream) {
    if (stream.gap_bytes <= stream.body_bytes) return;
    fprintf(stderr, "stream %u: %llu bytes in holes of a body of %llu\n", stream.id,
            (unsigned long long)stream.gap_bytes, (unsigned long long)stream.body_bytes);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_h2_fuzz");
    const size_t choice_bytes = 3;
    if (size < choice_bytes) return 0;
    debug_level = 0;
    const uint8_t mode = data[0];
    std::vector<std::string_view> parts = split_fuzz_parts(data + choice_bytes, size - choice_bytes, 2);
    fuzz_holed_bytes client = with_hole(parts[0], mode & 8, data[1], data[2]);
    fuzz_holed_bytes server = with_hole((mode & 64) ? std::string_view() : parts[1], mode & 16, data[1], data[2]);
    descriptor_watch descriptors;
    {
        output_directory demux_directory;
        file_ring demux_ring{demux_directory};
        tcpdemux demux{demux_ring};
        demux.output_directory = dir;
        http_settings options;
        options.max_decoded_body_bytes = fuzz_decode_cap_bytes;
        options.decode_bodies = !(mode & 32);
        h2_connection_input input;
        input.client = stream_of(client, dir + "/client");
        input.server = stream_of(server, dir + "/server");
        input.alpn_h2 = mode & 1;
        input.carve_client = !(mode & 2);
        input.carve_server = !(mode & 4);
        h2_connection_carving carving = carve_h2_connection(demux.ring, options, input);
        for (const h2_carving *side : {&carving.client, &carving.server})
            for (const h2_stream_record &stream : side->streams) check_stream(stream);
    }
    empty_directory(dir);
    descriptors.check_unchanged();
    return 0;
}
