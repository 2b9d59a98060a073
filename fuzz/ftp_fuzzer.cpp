// libFuzzer target: an FTP control connection's two directions and the
// bytes of its data connections, through the dialogue's walk (commands,
// replies of one and many lines, PASV, EPSV, PORT, EPRT, REST, SIZE, CWD),
// the pairing of each transfer with a data connection, and the carving of
// its objects (TYPE A's line ends, holes). A capture reaches this only
// through whole TCP connections on port 21 and the ports they announce, so
// this target makes a data connection for every transfer the walk finds,
// on the address the transfer announced.
//
// The input is three bytes, then "commands SEP replies SEP data" (SEP is
// fuzz_part_separator). The first byte chooses the mode:
//   bit 0: the password is kept (--credentials)
//   bit 1: the data has a hole (bytes 1 and 2 place it)
//   bit 2: the replies have that hole
//   bit 3: each data connection is made as the other direction's
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "flow/tcpdemux.h"
#include "ftp/ftp_transfers.h"
#include "fuzz_parts.h"
#include "fuzz_scratch.h"

namespace {

const ipaddr client = ipaddr::from_ipv4_bytes(reinterpret_cast<const uint8_t *>("\x0a\x00\x00\x01"));
const ipaddr server = ipaddr::from_ipv4_bytes(reinterpret_cast<const uint8_t *>("\x0a\x00\x00\x02"));

bool write_whole(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

byte_view view_of(const fuzz_holed_bytes &holed) {
    return byte_view{reinterpret_cast<const uint8_t *>(holed.bytes.data()), holed.bytes.size()};
}

// The data connection a transfer announced, as the flow table would end
// it: the announced end is the server's when passive, the client's when
// active; the sender is the server for a download.
struct made_data_flow {
    made_data_flow(const ftp_transfer_plan &plan, uint64_t id, bool reverse, const std::string &path,
                   const fuzz_holed_bytes &data)
        : facts(key_of(plan, id, reverse), flow::NO_VLAN, capture_time_of(int64_t(10 + id), 0, 1),
                capture_time_of(int64_t(10 + id), 0, 1), id, 0) {
        output.flow_pathname = path;
        output.file.requested = true;
        output.file_extent = data.bytes.size();
        uint64_t at = 0;
        for (const byte_span &hole : data.holes) {
            output.coverage.add(at, hole.offset);
            at = hole.end();
        }
        output.coverage.add(at, data.bytes.size());
    }
    static flow_addr key_of(const ftp_transfer_plan &plan, uint64_t id, bool reverse) {
        const bool passive = plan.mode == ftp_data_mode::passive;
        const ipaddr announced = plan.endpoint.family != 0 ? plan.endpoint.address : (passive ? server : client);
        const ipaddr &peer = passive ? client : server;
        const uint16_t peer_port = uint16_t(5000 + id % 1000);
        flow_addr sending(announced, peer, plan.endpoint.port, peer_port, family_ipv4);
        const bool announced_sends = passive == ftp_verb_from_server(plan.verb);
        return announced_sends != reverse ? sending : reversed(sending);
    }
    flow facts;
    flow_output output;
};

void check(const ftp_session &session) {
    for (const ftp_transfer_record &t : session.transfers) {
        if (t.converted_bytes > t.data_bytes) {
            fprintf(stderr, "transfer %u: %llu bytes converted from %llu\n", t.index,
                    (unsigned long long)t.converted_bytes, (unsigned long long)t.data_bytes);
            abort();
        }
        for (const carved_object &object : t.objects)
            if (object.file.opened && !object.file.error && object.file.len > t.data_bytes) {
                fprintf(stderr, "transfer %u: an object of %llu bytes from %llu\n", t.index,
                        (unsigned long long)object.file.len, (unsigned long long)t.data_bytes);
                abort();
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_ftp_fuzz");
    const size_t choice_bytes = 3;
    if (size < choice_bytes) return 0;
    debug_level = 0;
    const uint8_t mode = data[0];
    std::vector<std::string_view> parts = split_fuzz_parts(data + choice_bytes, size - choice_bytes, 3);
    const fuzz_holed_bytes commands = with_hole(parts[0], false, 0, 0);
    const fuzz_holed_bytes replies = with_hole(parts[1], mode & 4, data[1], data[2]);
    const fuzz_holed_bytes bytes = with_hole(parts[2], mode & 2, data[1], data[2]);
    const ftp_dialogue announced = read_ftp_dialogue(view_of(commands), view_of(replies), mode & 1);
    descriptor_watch descriptors;
    {
        output_directory demux_directory;
        file_ring demux_ring{demux_directory};
        tcpdemux demux{demux_ring};
        demux.output_directory = dir;
        ftp_control_files control;
        control.client_path = dir + "/control-client";
        control.server_path = dir + "/control-server";
        control.client_holes = commands.holes;
        control.server_holes = replies.holes;
        control.client_key = flow_addr(client, server, 3000, 21, family_ipv4);
        control.start = capture_time_of(1, 0, 1);
        if (!write_whole(control.client_path, commands.bytes) || !write_whole(control.server_path, replies.bytes))
            abort();
        ftp_data_flows kept;
        const size_t most_made = 64;  // the transfers given a data connection: enough to pair ports used again
        for (size_t i = 0; i < announced.transfers.size() && i < most_made; i++) {
            if (announced.transfers[i].mode == ftp_data_mode::none) continue;
            const std::string path = dir + "/data-" + std::to_string(i);
            if (!write_whole(path, bytes.bytes)) abort();
            made_data_flow made(announced.transfers[i], i + 1, mode & 8, path, bytes);
            kept.keep(ended_flow{made.facts, made.output, false});
        }
        ftp_settings settings;
        settings.carve = true;
        settings.keep_password = mode & 1;
        check(carve_ftp_session(demux.ring, settings, control, kept));
    }
    empty_directory(dir);
    descriptors.check_unchanged();
    return 0;
}
