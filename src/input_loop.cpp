// Runs one input through the demultiplexer, and ends a run cleanly on
// SIGINT or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "brisand.h"
#include "datalink.h"
#include "pcap_fake.h"
#include "tcpdemux.h"
#include "util.h"

using namespace pcap_fake;

namespace {

volatile sig_atomic_t termination_signal = 0;  // the signal that asked the run to end
pcap_t *volatile current_input = nullptr;      // the capture being read, for the handler
bool termination_shown = false;

// Only records the signal and stops the reader between records, so the run
// ends through its normal end: every flow's record written and the report
// closed. A second signal, while that end is under way, exits at once.
void terminate(int signo) {
    if (termination_signal) _exit(0);
    termination_signal = signo;
    pcap_t *input = current_input;
    if (input) pcap_break_loop(input);
}

void show_termination() {
    if (termination_shown) return;
    termination_shown = true;
    if (debug_level >= 1) debug_real("terminating");
}

// The reader's callback: counts the packet, then hands it on as a neutral
// frame to the decoder of the input's link type.
struct decoder_call {
    tcpdemux *demux;
    frame_handler decoder;
};

void count_and_decode(uint8_t *user, const pcap_pkthdr *h, const uint8_t *bytes) {
    decoder_call *call = reinterpret_cast<decoder_call *>(user);
    call->demux->packets_processed++;
    capture_frame frame = frame_from_record(int64_t(h->ts.tv_sec), int64_t(h->ts.tv_usec), 1000000,
                                            h->caplen, h->len, bytes);
    call->decoder(*call->demux, frame);
}

}  // namespace

void catch_termination_signals() {
    portable_signal(SIGTERM, terminate);
    portable_signal(SIGINT, terminate);
}

bool termination_requested() {
    if (termination_signal) show_termination();
    return termination_signal != 0;
}

void tcpdemux::process_infile(const std::string &expression, const char *device,
                              const std::string &infile, bool start) {
    char error[256] = "";
    start_new_connections = start;

    pcap_t *pd = nullptr;
    frame_handler handler = nullptr;
    if (!infile.empty()) {
        pd = pcap_open_offline(infile.c_str(), error);
        if (!pd) die("%s", error);
        handler = find_handler(pcap_datalink(pd), infile.c_str());
    } else {
        if (!device) {
            device = pcap_lookupdev(error);
            if (!device) die("%s", error);
        }
        pd = pcap_open_live(device, 65536, opt_no_promisc ? 0 : 1, 1000, error);
        if (!pd) die("%s", error);
        handler = find_handler(pcap_datalink(pd), device);
    }

    if (debug_level >= 20) debug_real("filter expression: '%s'", expression.c_str());
    bpf_program fcode;
    if (pcap_compile(pd, &fcode, expression.c_str(), 1, 0) < 0) die("%s", pcap_geterr(pd));
    if (pcap_setfilter(pd, &fcode) < 0) die("%s", pcap_geterr(pd));

    catch_termination_signals();
    if (infile.empty() && debug_level >= 1) debug_real("listening on %s", device);

    decoder_call call = {this, handler};
    current_input = pd;
    if (termination_signal) pcap_break_loop(pd);
    int result = pcap_loop(pd, -1, count_and_decode, reinterpret_cast<uint8_t *>(&call));
    current_input = nullptr;
    if (result < 0) die("%s", pcap_geterr(pd));
    pcap_close(pd);
    termination_requested();
}
