#include "app/capture_pipeline.h"

#include <unistd.h>

#include "decode/decap_chain.h"
#include "flow/tcpdemux.h"

capture_pipeline::capture_pipeline(packet_decoder &decoder_, tcpdemux &demux_, bool show_progress_line)
    : decoder(decoder_), demux(demux_), progress(STDERR_FILENO, show_progress_line) {}

bool capture_pipeline::start_input(int datalink_type, const std::string &name, bool start_new_connections,
                                   std::string *error) {
    handler = lookup_handler(datalink_type);
    if (!handler) {
        *error = unknown_link_type(datalink_type, name);
        return false;
    }
    demux.start_new_connections = start_new_connections;
    return true;
}

void capture_pipeline::take_frame(const capture_frame &frame) {
    packets++;
    decoder.frame_number = packets;
    handler(decoder, frame);
}

void capture_pipeline::input_waits() {
    demux.input_waits();
    if (write_gathered_records) write_gathered_records();
}

void capture_pipeline::show_progress(uint64_t bytes_read, uint64_t bytes_total) {
    if (!progress.due()) return;
    progress_counts counts;
    counts.bytes_read = bytes_read;
    counts.bytes_total = bytes_total;
    counts.packets = packets;
    counts.open_flows = demux.flow_map.size();
    counts.files_written = demux.ring.created_files.size();
    progress.draw(counts);
}

bool decodable_link_type(int datalink_type, const char *input_name, std::string *error) {
    return find_handler(datalink_type, input_name, error) != nullptr;
}
