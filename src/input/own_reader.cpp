// The built-in classic-pcap reader behind the input loop's interface: its
// refusals are its own words, behind the name of the input or the filter
// they concern (no live capture, no filter expressions, no other formats).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/program.h"
#include "input/capture_input.h"
#include "input/capture_stream.h"
#include "input/decompressing_reader.h"
#include "input/pcap_fake.h"

namespace {

class own_input : public capture_input {
public:
    explicit own_input(pcap_fake::pcap_t *handle_) : handle(handle_) {}
    ~own_input() override { pcap_fake::pcap_close(handle); }

    int datalink() const override { return pcap_fake::pcap_datalink(handle); }

    bool set_filter(const std::string &expression, std::string *error) override {
        pcap_fake::bpf_program program;
        if (pcap_fake::pcap_compile(handle, &program, expression.c_str(), 1, 0) < 0 ||
            pcap_fake::pcap_setfilter(handle, &program) < 0) {
            *error = std::string("filter expression '") + expression + "' on " + handle->name + ": " +
                     pcap_fake::pcap_geterr(handle);
            return false;
        }
        return true;
    }

    // The reader stops quietly at a cut record; damaged records in the
    // middle were skipped by the stream, and are lost.
    read_outcome read_some(frame_receiver &receiver, std::string *error) override {
        if (handle->stream) handle->stream->source().set_wait_listener(&receiver);
        pcap_fake::pcap_loop(handle, -1, deliver, reinterpret_cast<uint8_t *>(&receiver));
        if (handle->stream) handle->stream->source().set_wait_listener(nullptr);
        if (handle->break_loop) return read_outcome::stopped;
        if (handle->stream && handle->stream->records_lost()) {
            *error = handle->stream->losses_text();
            return read_outcome::skipped_damage;
        }
        return read_outcome::finished;
    }

    void break_loop() override { pcap_fake::pcap_break_loop(handle); }

    uint64_t source_bytes_read() const override {
        if (handle->stream) return handle->stream->source().source_bytes_read();
        off_t at = ftello(handle->fp);
        return at > 0 ? uint64_t(at) : 0;
    }

private:
    own_input(const own_input &) = delete;
    own_input &operator=(const own_input &) = delete;

    static void deliver(uint8_t *user, const pcap_fake::pcap_pkthdr *h, const uint8_t *bytes) {
        frame_receiver *receiver = reinterpret_cast<frame_receiver *>(user);
        receiver->take_frame(
            frame_from_record(int64_t(h->ts.tv_sec), int64_t(h->ts.tv_usec), 1000000, h->caplen, h->len, bytes));
    }

    pcap_fake::pcap_t *handle;
};

// The built-in reader reads no compressed files: the options do not apply.
std::unique_ptr<capture_input> open_own_file(const std::string &name, const capture_open_options &,
                                             std::string *error) {
    char errbuf[256] = "";
    pcap_fake::pcap_t *handle = pcap_fake::pcap_open_offline(name.c_str(), errbuf);
    if (!handle) {
        // The header's faults are told without the file; a failed open names it already.
        const std::string named = name + ": ";
        *error = strncmp(errbuf, named.c_str(), named.size()) == 0 ? errbuf : named + errbuf;
        return nullptr;
    }
    return std::unique_ptr<capture_input>(new own_input(handle));
}

// Refuses with the reader's own words.
std::unique_ptr<capture_input> open_own_device(const char *device, bool promiscuous, std::string *device_used,
                                               std::string *error) {
    char errbuf[256] = "";
    if (!device) device = pcap_fake::pcap_lookupdev(errbuf);
    if (device) {
        *device_used = device;
        pcap_fake::pcap_open_live(device, 65536, promiscuous ? 1 : 0, 1000, errbuf);
    }
    *error = errbuf;
    return nullptr;
}

// The built-in reader reads files only.
bool list_own_devices(std::vector<capture_device> *, std::string *error) {
    *error = PROGRAM_NAME " was compiled without LIBPCAP: it has no interfaces to list";
    return false;
}

}  // namespace

const capture_reader own_capture_reader = {"own", open_own_file, open_own_device, list_own_devices};
