// The system libpcap as the capture reader: classic pcap in both byte
// orders and time precisions, pcapng, gzip- or zstd-compressed copies of
// either, and live interfaces. Only this file and its source name
// libpcap's types.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "input/capture_input.h"

// The largest frame libpcap delivers on any link type, and what a live
// capture asks for: 65536 would cut the 64 KiB frames of loopback and of
// NICs with segmentation offload.
constexpr int live_snaplen_bytes = 262144;
// The kernel's capture buffer: large enough to ride out bursts at gigabit
// rates while the flow files are written.
constexpr int live_buffer_bytes = 32 << 20;
// How long a live read waits before it returns with nothing, so a quiet
// link still lets the loop see a termination request and refresh its display.
constexpr int live_timeout_ms = 200;

std::unique_ptr<capture_input> open_pcap_file(const std::string &name, const capture_open_options &options,
                                              std::string *error);
inline std::unique_ptr<capture_input> open_pcap_file(const std::string &name, std::string *error) {
    return open_pcap_file(name, capture_open_options(), error);
}
// A capture already open as a stream, which the input then owns (closed
// also on failure); `name` is for messages.
std::unique_ptr<capture_input> open_pcap_stream(FILE *stream, const std::string &name, std::string *error);
std::unique_ptr<capture_input> open_pcap_device(const char *device, bool promiscuous, std::string *device_used,
                                                std::string *error);
