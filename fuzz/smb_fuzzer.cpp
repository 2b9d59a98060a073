// libFuzzer target: both directions of an SMB2/3 connection, through the
// carving of a connection: session framing and keep-alives, the SMB2
// header and compounded chains, CREATE names in UTF-16, READ and WRITE
// data at any offset, CLOSE, NTLMSSP user names, transform headers, holes
// where segments were lost and the resynchronisation after them, and the
// object files written at file offsets.
//
// The input is three bytes, then "client SEP server" (SEP is
// fuzz_part_separator). The first byte chooses the mode:
//   bit 0: the client's objects are not written
//   bit 1: the server's objects are not written
//   bit 2: the client's bytes have a hole (bytes 1 and 2 place it)
//   bit 3: the server's bytes have that hole
//   bit 4: the server's direction is not there
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "flow/tcpdemux.h"
#include "fuzz_parts.h"
#include "fuzz_scratch.h"
#include "smb/smb_connection.h"

namespace {

smb_stream_bytes stream_of(const fuzz_holed_bytes &holed, const std::string &name_base) {
    smb_stream_bytes stream;
    stream.bytes = byte_view{reinterpret_cast<const uint8_t *>(holed.bytes.data()), holed.bytes.size()};
    stream.holes = holed.holes;
    stream.name_base = name_base;
    return stream;
}

// An object never holds more captured bytes than its direction had (a range
// written twice counts twice in its requests' bytes, once in its coverage),
// nor a coverage that falls short of its length.
void check_file(const smb_file_record &file, size_t direction_bytes) {
    const coverage_facts &c = file.object.coverage;
    bool fine = file.bytes_captured <= direction_bytes && c.captured_bytes <= file.bytes_captured;
    if (file.object.file.opened && !file.object.file.error)
        fine = fine && c.captured_bytes + c.hole_bytes >= file.object.file.len;
    if (fine) return;
    fprintf(stderr, "SMB object %u: %llu bytes captured of %zu, coverage %llu + %llu holes, file %llu\n", file.index,
            (unsigned long long)file.bytes_captured, direction_bytes, (unsigned long long)c.captured_bytes,
            (unsigned long long)c.hole_bytes, (unsigned long long)file.object.file.len);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_smb_fuzz");
    const size_t choice_bytes = 3;
    if (size < choice_bytes) return 0;
    debug_level = 0;
    const uint8_t mode = data[0];
    std::vector<std::string_view> parts = split_fuzz_parts(data + choice_bytes, size - choice_bytes, 2);
    fuzz_holed_bytes client = with_hole(parts[0], mode & 4, data[1], data[2]);
    fuzz_holed_bytes server = with_hole((mode & 16) ? std::string_view() : parts[1], mode & 8, data[1], data[2]);
    descriptor_watch descriptors;
    {
        output_directory demux_directory;
        file_ring demux_ring{demux_directory};
        tcpdemux demux{demux_ring};
        demux.output_directory = dir;
        smb_connection_input input;
        input.client = stream_of(client, dir + "/client");
        input.server = stream_of(server, dir + "/server");
        input.carve_client = !(mode & 1);
        input.carve_server = !(mode & 2);
        smb_connection_carving carving = carve_smb_connection(demux.ring, input);
        for (const smb_file_record &file : carving.client.files) check_file(file, client.bytes.size());
        for (const smb_file_record &file : carving.server.files) check_file(file, server.bytes.size());
    }
    empty_directory(dir);
    descriptors.check_unchanged();
    return 0;
}
