// One open input, a capture file or an interface, as the input loop sees
// it whichever reader is behind it: the link type, a filter, and frames
// handed on one by one until the input ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/termination.h"
#include "input/capture_frame.h"
#include "input/embedded_secrets_listener.h"
#include "input/frame_receiver.h"
#include "input/input_settings.h"

// How a call of read_some ended.
enum class read_outcome {
    more,            // a live input delivered what it had: call again
    finished,        // the whole input was read
    stopped,         // break_loop asked the reader to stop
    damaged,         // a file ends inside a record or is damaged: what came before was handed on
    skipped_damage,  // damaged records were skipped and the rest read: records are lost
    failed,          // the input could not be read further (an I/O error, a lost interface)
};

class capture_input : public stoppable_input {
public:
    virtual ~capture_input() {}

    virtual int datalink() const = 0;
    // Compiles and applies a filter expression; on failure, *error says why.
    virtual bool set_filter(const std::string &expression, std::string *error) = 0;
    // Hands frames to receiver until the input ends or, for a live input,
    // until the reader's buffer is drained, and tells it before waiting for
    // a source that has nothing yet; *error holds the reader's text for
    // `damaged` and `failed`.
    virtual read_outcome read_some(frame_receiver &receiver, std::string *error) = 0;
    // Safe in a signal handler: the current or next read_some returns `stopped`.
    void break_loop() override = 0;
    // Bytes taken from the input's source so far (compressed bytes for a
    // compressed file), for the progress display.
    virtual uint64_t source_bytes_read() const = 0;
    // Reads the first record of a file that will be opened again for the
    // run, to find what libpcap refuses only there (pcapng interfaces of
    // different link types); empty when the file can be read, else the
    // reason. The input is not read further afterwards.
    virtual std::string probe_first_record() { return ""; }
    // Level-100 description of the input, and the end-of-input notes
    // (such as the kernel's drop count of a live capture).
    virtual void describe() const {}
    virtual void report_end() {}
};

// What every file of a run is opened with.
struct capture_open_options {
    uint64_t zstd_window_max_bytes = default_zstd_window_max_bytes;  // a larger frame is refused
    embedded_secrets_listener *secrets = nullptr;                    // keys found in the files; not owned, may be null
};

// Opens a capture file ("-": standard input) and reads its header. Null on
// failure, with the whole message to show in *error.
typedef std::unique_ptr<capture_input> (*file_opener)(const std::string &name, const capture_open_options &options,
                                                      std::string *error);
// Opens an interface (null: the reader's first capture device, named in
// *device_used). Null on failure, with the message in *error.
typedef std::unique_ptr<capture_input> (*device_opener)(const char *device, bool promiscuous, std::string *device_used,
                                                        std::string *error);

// One interface a live capture can open, as the reader's library sees it.
struct capture_device {
    std::string name;
    std::string description;  // empty when the library has none
    bool up = false;
    bool running = false;
    bool wireless = false;
    bool loopback = false;
    const char *connection = nullptr;  // "Connected", "Disconnected", "Not applicable"; null: unknown
};

// Lists the interfaces; false, with *error, when the reader cannot.
typedef bool (*device_lister)(std::vector<capture_device> *devices, std::string *error);

struct capture_reader {
    const char *name;
    file_opener open_file;
    device_opener open_device;
    device_lister list_devices;
};

// The libpcap reader and the built-in classic-pcap reader.
extern const capture_reader libpcap_capture_reader;
extern const capture_reader own_capture_reader;
