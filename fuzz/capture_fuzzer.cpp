// libFuzzer target: arbitrary bytes as a capture file, through the whole
// program path — each reader (libpcap with the decompressing reader in
// front of it, and the built-in one), link layers, IP, TCP, flow files,
// report, HTTP extraction and TLS decryption of the flows produced (with
// the key log of the TLS seeds) — in a scratch directory, in-process.
//
// The file header's thiszone field is ignored by the reader, so its bytes
// choose the run's options: the fuzzer reaches the byte limit, stripping,
// -P, -FX, -c, small sequence jumps, a tiny descriptor ring, the carving of
// every HTTP message (-AO), an idle timeout, -R and a tiny fragment memory
// cap without a second input format. In pcapng the same bytes are the
// byte-order magic, so there the low bytes of the first section's length
// (ignored by libpcap, all ones when unknown) choose them, inverted so that
// an unknown length gives the defaults.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/capture_pipeline.h"
#include "app/embedded_key_logs.h"
#include "app/flow_end_steps.h"
#include "base/diagnostics.h"
#include "decode/datalink.h"
#include "decode/decap_chain.h"
#include "decode/drop_counters.h"
#include "flow/tcpdemux.h"
#include "fuzz_scratch.h"
#include "input/capture_input.h"
#include "report/flow_record_xml.h"
#include "report/xml.h"
#include "tls/tls_key_log.h"

namespace {

const uint64_t fuzz_decode_cap_bytes = 16 << 20;
// The largest zstd window a run allows by default (2 GiB, zstd's largest)
// is one allocation, above the fuzzer's memory limit, that a 44-byte frame
// header asks for: a lower bound keeps each run within that limit and
// makes the refusal of a larger window reachable at all.
const uint64_t fuzz_zstd_window_max_bytes = 64 << 20;

// The secrets of the TLS seeds (fuzz/tls-fuzz.keys, made with the seeds),
// read once; each run's store starts from them, as a run's starts from
// its --tls-keylog files, and takes the keys its capture carries.
const std::string &fuzz_tls_key_text() {
    static const std::string *text = [] {
        std::string *read = new std::string;
        if (FILE *f = fopen(FUZZ_TLS_KEYS, "rb")) {
            char buffer[4096];
            for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;) read->append(buffer, got);
            fclose(f);
        }
        return read;
    }();
    return *text;
}

struct run_choice {
    uint64_t max_bytes_per_flow;
    unsigned min_skip;
    bool strip, no_purge, no_output, gzip, console;
    unsigned ring;
    bool http_messages, resume_only;
    int64_t idle_timeout_seconds;
    size_t fragment_cap_bytes;
};

uint8_t option_byte(const uint8_t *data, size_t size, size_t index) {
    static const uint8_t pcapng_magic[4] = {0x0a, 0x0d, 0x0d, 0x0a};
    bool pcapng = size >= 4 && memcmp(data, pcapng_magic, 4) == 0;
    size_t offset = (pcapng ? 16 : 8) + index;
    if (offset >= size) return 0;
    return pcapng ? uint8_t(~data[offset]) : data[offset];
}

run_choice choose_options(const uint8_t *data, size_t size) {
    uint8_t bits = option_byte(data, size, 0);
    uint8_t more = option_byte(data, size, 1);
    uint8_t extra = option_byte(data, size, 2);
    run_choice choice;
    choice.max_bytes_per_flow = (bits & 1) ? uint64_t(more) * 64 : 0;
    choice.min_skip = (bits & 2) ? unsigned(more) * 16 : 1000000;
    choice.strip = bits & 4;
    choice.no_purge = bits & 8;
    choice.no_output = bits & 16;
    choice.gzip = !(bits & 32);
    choice.ring = (bits & 64) ? 2 : 15;
    choice.console = bits & 128;
    choice.http_messages = !(extra & 1);
    choice.idle_timeout_seconds = (extra & 2) ? 1 + (more & 7) : 0;
    choice.resume_only = extra & 4;
    choice.fragment_cap_bytes = (extra & 8) ? 4096 : ip_fragments::default_memory_cap_bytes;
    return choice;
}

void set_flow_settings(const run_choice &choice, flow_settings &settings) {
    console_settings &console = settings.console;
    console.enabled = choice.console;
    console.header_suppressed = choice.console && choice.no_purge;
    console.strip_nonprintable = choice.strip;
    console.colour = choice.console && choice.gzip;
    settings.min_skip_bytes = choice.min_skip;
    settings.keep_open_after_fin = choice.no_purge;
}

void run_capture(const capture_reader &reader, const std::string &input, const std::string &outdir,
                 const run_choice &choice) {
    std::string error;
    capture_open_options probe_options;
    probe_options.zstd_window_max_bytes = fuzz_zstd_window_max_bytes;
    std::unique_ptr<capture_input> opened = reader.open_file(input, probe_options, &error);
    if (!opened) return;
    if (!opened->probe_first_record().empty()) return;
    tls_key_store keys;
    std::vector<std::string> messages;
    keys.add_text(fuzz_tls_key_text(), FUZZ_TLS_KEYS, &messages);
    embedded_key_logs capture_keys(keys);
    capture_open_options options = probe_options;
    options.secrets = &capture_keys;
    opened = reader.open_file(input, options, &error);  // the run reads it again from the start
    if (!opened) return;
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    set_flow_settings(choice, demux.settings);
    packet_decoder decoder(demux);
    demux.output_directory = outdir;
    demux.settings.md5 = true;
    demux.settings.output_enabled = !choice.no_output;
    demux.settings.max_bytes_per_flow = choice.max_bytes_per_flow;
    demux.ring.max_fds = choice.ring;
    demux.start_new_connections = !choice.resume_only;
    demux.settings.idle_timeout_seconds = choice.idle_timeout_seconds;
    decoder.fragments.memory_cap_bytes = choice.fragment_cap_bytes;
    xml report(outdir + "/report.xml", false);
    report.push("evxml", "xmloutputversion='1.0'");
    http_settings http;
    http.split_first_response = true;
    http.carve_messages = choice.http_messages;
    http.decode_bodies = choice.gzip;
    http.max_decoded_body_bytes = fuzz_decode_cap_bytes;
    flow_end_steps end_steps(demux, &report, http, &keys);
    capture_pipeline pipeline(decoder, demux, false);
    if (pipeline.start_input(opened->datalink(), input, !choice.resume_only, &error)) {
        // A pcapng of interfaces of different link types changes it between
        // runs of packets, as the input loop sees.
        while (opened->read_some(pipeline, &error) == read_outcome::more &&
               pipeline.start_input(opened->datalink(), input, !choice.resume_only, &error)) {
        }
    }
    opened.reset();
    demux.close_all();
    decoder.fragments.drop_all(decoder.drops);
    demux.flow_map_clear();
    drop_counters drops = decoder.drops;
    drops += demux.drops;
    write_drop_counters(report, drops);
    report.pop();
    report.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = fuzz_scratch_directory("brisand_fuzz");
    static FILE *console = freopen("/dev/null", "w", stdout);  // console mode prints here
    (void)console;
    static const std::string input = dir + "/input.pcap";
    static const std::string outdir = dir + "/out";
    descriptor_watch descriptors;
    mkdir(outdir.c_str(), 0700);
    FILE *f = fopen(input.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    run_choice choice = choose_options(data, size);
    for (const capture_reader *reader : {&libpcap_capture_reader, &own_capture_reader}) {
        debug_level = 0;
        run_capture(*reader, input, outdir, choice);
        empty_directory(outdir);
    }
    descriptors.check_unchanged();
    return 0;
}
