// The stages after the input, as the input loop sees them: each frame is
// counted, decoded by its link type's decoder down to TCP, and its segment
// handed to the demultiplexer; a wait of the input lets the flow stage
// bring to disk what it holds; the progress line shows how far the run is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/progress_line.h"
#include "decode/datalink.h"
#include "input/input_loop.h"

struct packet_decoder;
class tcpdemux;

class capture_pipeline : public input_consumer {
public:
    // show_progress: the progress line is wanted (it still shows only on a
    // terminal).
    capture_pipeline(packet_decoder &decoder_, tcpdemux &demux_, bool show_progress_line);

    bool start_input(int datalink_type, const std::string &name, bool start_new_connections,
                     std::string *error) override;
    void take_frame(const capture_frame &frame) override;
    void input_waits() override;
    void show_progress(uint64_t bytes_read, uint64_t bytes_total) override;
    void erase_progress() override { progress.erase(); }

    uint64_t packets_read() const { return packets; }
    // Called when the input waits, after the flows' writes and ends: the
    // reports write the records they gathered.
    std::function<void()> write_gathered_records;

private:
    capture_pipeline(const capture_pipeline &) = delete;
    capture_pipeline &operator=(const capture_pipeline &) = delete;

    packet_decoder &decoder;
    tcpdemux &demux;
    frame_handler handler = nullptr;  // of the input being read
    progress_line progress;
    uint64_t packets = 0;  // frames the readers handed on
};

// Whether frames of the link type can be decoded (a link_type_check).
bool decodable_link_type(int datalink_type, const char *input_name, std::string *error);
