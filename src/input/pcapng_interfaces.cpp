#include "input/pcapng_interfaces.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <vector>

#include "base/byte_view.h"
#include "input/capture_stream.h"
#include "input/decompressing_reader.h"

namespace {

// pcapng block types (draft-ietf-opsawg-pcapng section 11.1).
const uint32_t section_header_block = 0x0A0D0D0A;
const uint32_t interface_description_block = 0x00000001;
const uint32_t obsolete_packet_block = 0x00000002;
const uint32_t simple_packet_block = 0x00000003;
const uint32_t enhanced_packet_block = 0x00000006;
const uint32_t byte_order_magic = 0x1A2B3C4D;
// A block larger than this is damage, not a packet: libpcap's own bound.
const uint32_t max_block_bytes = 16 << 20;
// The IDB options carving reads (section 4.2).
const uint16_t option_end = 0, option_tsresol = 9, option_tsoffset = 14;

// The DLT value libpcap's compiler takes for a file's LINKTYPE value: the
// same number but for the few that differ on some systems (libpcap maps
// them when it reads a file itself).
int dlt_of_link_type(int link_type) {
    switch (link_type) {
    case 100: return DLT_ATM_RFC1483;
    case 101: return DLT_RAW;
    case 102: return DLT_SLIP_BSDOS;
    case 103: return DLT_PPP_BSDOS;
    case 106: return DLT_ATM_CLIP;
    default: return link_type;
    }
}

struct interface_facts {
    int link_type = 0;
    uint32_t snaplen = 0;
    int64_t units_per_second = 1000000;  // if_tsresol
    int64_t offset_seconds = 0;          // if_tsoffset
};

class pcapng_interfaces_input : public capture_input {
public:
    pcapng_interfaces_input(std::unique_ptr<capture_stream> stream_, const std::string &name_)
        : stream(std::move(stream_)), name(name_) {}
    ~pcapng_interfaces_input() override {
        for (auto &entry : filters) pcap_freecode(&entry.second);
    }
    // Reads up to the first interface, whose link type is the first.
    bool start(std::string *error);

    int datalink() const override { return current_link_type; }
    bool set_filter(const std::string &expression, std::string *error) override;
    read_outcome read_some(frame_receiver &receiver, std::string *error) override;
    void break_loop() override { stop_requested = 1; }
    uint64_t source_bytes_read() const override { return stream->source().source_bytes_read(); }

private:
    pcapng_interfaces_input(const pcapng_interfaces_input &) = delete;
    pcapng_interfaces_input &operator=(const pcapng_interfaces_input &) = delete;

    enum class block_read { block, end, damaged };
    block_read next_block(std::string *error);
    bool read_exactly(uint8_t *out, size_t len, bool *at_end);
    uint32_t u32(byte_view bytes, size_t offset) const { return big_endian ? bytes.be32(offset) : bytes.le32(offset); }
    uint16_t u16(byte_view bytes, size_t offset) const {
        return big_endian ? bytes.be16(offset) : uint16_t(bytes.u8(offset) | bytes.u8(offset + 1) << 8);
    }
    void take_interface(byte_view body);
    bool packet_of(byte_view body, capture_frame *frame, int *link_type);
    bool passes_filter(int link_type, const capture_frame &frame, std::string *error);

    std::unique_ptr<capture_stream> stream;
    std::string name;
    std::string expression;
    std::map<int, bpf_program> filters;       // compiled for each link type met
    std::vector<interface_facts> interfaces;  // of the current section
    std::vector<uint8_t> block;               // the block being read, reused
    uint32_t block_type = 0;
    bool big_endian = false;
    int current_link_type = -1;
    bool packet_pending = false;  // block holds a packet of another link type, not yet handed on
    volatile sig_atomic_t stop_requested = 0;
};

bool pcapng_interfaces_input::read_exactly(uint8_t *out, size_t len, bool *at_end) {
    size_t got = 0;
    *at_end = false;
    while (got < len) {
        ssize_t n = stream->read(out + got, len - got);
        if (n < 0) return false;
        if (n == 0) {
            // A section of another byte order: the stream reads on from it.
            if (stream->at_section_change()) {
                stream->resume_at_section();
                continue;
            }
            *at_end = got == 0;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

pcapng_interfaces_input::block_read pcapng_interfaces_input::next_block(std::string *error) {
    uint8_t header[12];
    bool at_end = false;
    if (!read_exactly(header, 8, &at_end)) {
        if (at_end) return block_read::end;
        *error = "the file ends inside a block header";
        return block_read::damaged;
    }
    byte_view head{header, 8};
    block_type = u32(head, 0);
    if (block_type == section_header_block) {
        // The order of a section is its magic's: the length is read after it.
        if (!read_exactly(header + 8, 4, &at_end)) {
            *error = "the file ends inside a section header";
            return block_read::damaged;
        }
        big_endian = byte_view{header, 12}.be32(8) == byte_order_magic;
        interfaces.clear();
    }
    const uint32_t total = u32(byte_view{header, 12}, 4);
    const size_t already = block_type == section_header_block ? 12 : 8;
    if (total < already + 4 || total % 4 != 0 || total > max_block_bytes) {
        *error = "a block of " + std::to_string(total) + " bytes, which no capture tool writes";
        return block_read::damaged;
    }
    block.assign(header, header + already);
    block.resize(total);
    if (!read_exactly(block.data() + already, total - already, &at_end)) {
        *error = "the file ends inside a block of " + std::to_string(total) + " bytes";
        return block_read::damaged;
    }
    return block_read::block;
}

void pcapng_interfaces_input::take_interface(byte_view body) {
    interface_facts facts;
    facts.link_type = u16(body, 0);
    facts.snaplen = u32(body, 4);
    // Options: code, length, value padded to 4 bytes.
    for (size_t at = 8; body.has(at, 4);) {
        const uint16_t code = u16(body, at), len = u16(body, at + 2);
        if (code == option_end || !body.has(at + 4, len)) break;
        if (code == option_tsresol && len >= 1) {
            const uint8_t value = body.u8(at + 4);
            const unsigned exponent = value & 0x7f;
            // Past these the units do not fit the times' arithmetic.
            if (value & 0x80 ? exponent <= 30 : exponent <= 9) {
                int64_t units = 1;
                for (unsigned i = 0; i < exponent; ++i) units *= value & 0x80 ? 2 : 10;
                facts.units_per_second = units;
            }
        }
        if (code == option_tsoffset && len >= 8) {
            const uint64_t high = u32(body, at + 4), low = u32(body, at + 8);
            facts.offset_seconds = int64_t(big_endian ? high << 32 | low : low << 32 | high);
        }
        at += 4 + ((len + 3u) & ~3u);
    }
    interfaces.push_back(facts);
}

bool pcapng_interfaces_input::packet_of(byte_view body, capture_frame *frame, int *link_type) {
    uint32_t interface = 0, caplen = 0, wirelen = 0;
    uint64_t units = 0;
    size_t data_at = 0;
    if (block_type == enhanced_packet_block) {
        interface = u32(body, 0);
        units = uint64_t(u32(body, 4)) << 32 | u32(body, 8);
        caplen = u32(body, 12);
        wirelen = u32(body, 16);
        data_at = 20;
    } else if (block_type == obsolete_packet_block) {
        interface = u16(body, 0);
        units = uint64_t(u32(body, 4)) << 32 | u32(body, 8);
        caplen = u32(body, 12);
        wirelen = u32(body, 16);
        data_at = 20;
    } else {  // a Simple Packet Block: interface 0, no time
        wirelen = u32(body, 0);
        data_at = 4;
        caplen = uint32_t(std::min<size_t>(wirelen, body.len - 4));
    }
    if (interface >= interfaces.size() || !body.has(data_at, caplen)) return false;
    const interface_facts &i = interfaces[interface];
    if (block_type == simple_packet_block && i.snaplen) caplen = std::min(caplen, i.snaplen);
    *frame = frame_from_record(int64_t(units / uint64_t(i.units_per_second)) + i.offset_seconds,
                               int64_t(units % uint64_t(i.units_per_second)), i.units_per_second, caplen,
                               std::max(wirelen, caplen), body.data + data_at);
    *link_type = i.link_type;
    return true;
}

bool pcapng_interfaces_input::start(std::string *error) {
    for (;;) {
        switch (next_block(error)) {
        case block_read::end: *error = "no interface in the file"; return false;
        case block_read::damaged: return false;
        case block_read::block: break;
        }
        if (block_type != interface_description_block) continue;
        take_interface(byte_view{block.data() + 8, block.size() - 12});
        current_link_type = interfaces.back().link_type;
        return true;
    }
}

bool pcapng_interfaces_input::set_filter(const std::string &expression_, std::string *error) {
    expression = expression_;
    error->clear();
    // The first link type's program now, so a wrong expression ends the
    // run before anything is read; the others' as they come.
    capture_frame none;
    return expression.empty() || passes_filter(current_link_type, none, error) || error->empty();
}

// Frames without bytes only compile the program.
bool pcapng_interfaces_input::passes_filter(int link_type, const capture_frame &frame, std::string *error) {
    if (expression.empty()) return true;
    auto found = filters.find(link_type);
    if (found == filters.end()) {
        pcap_t *dead = pcap_open_dead(dlt_of_link_type(link_type), 262144);
        bpf_program program;
        if (!dead || pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
            *error = "filter expression '" + expression + "' on " + name + " (link type " + std::to_string(link_type) +
                     "): " + (dead ? pcap_geterr(dead) : "no memory");
            if (dead) pcap_close(dead);
            return false;
        }
        pcap_close(dead);
        found = filters.emplace(link_type, program).first;
    }
    if (!frame.bytes) return false;
    struct pcap_pkthdr header;
    header.caplen = frame.caplen;
    header.len = frame.wirelen;
    header.ts.tv_sec = 0;
    header.ts.tv_usec = 0;
    return pcap_offline_filter(&found->second, &header, frame.bytes) != 0;
}

read_outcome pcapng_interfaces_input::read_some(frame_receiver &receiver, std::string *error) {
    stream->source().set_wait_listener(&receiver);
    read_outcome outcome = read_outcome::finished;
    while (!stop_requested) {
        if (!packet_pending) {
            block_read read = next_block(error);
            if (read == block_read::end) break;
            if (read == block_read::damaged) {
                outcome = read_outcome::damaged;
                break;
            }
        }
        packet_pending = false;
        const byte_view body{block.data() + 8, block.size() - 12};
        if (block_type == interface_description_block) take_interface(body);
        if (block_type != enhanced_packet_block && block_type != obsolete_packet_block &&
            block_type != simple_packet_block)
            continue;
        capture_frame frame;
        int link_type = 0;
        if (!packet_of(body, &frame, &link_type)) continue;
        // Another link type: the loop starts its decoder, then this packet goes on.
        if (link_type != current_link_type) {
            current_link_type = link_type;
            packet_pending = true;
            outcome = read_outcome::more;
            break;
        }
        std::string filter_error;
        if (passes_filter(link_type, frame, &filter_error)) receiver.take_frame(frame);
        if (!filter_error.empty()) {
            *error = filter_error;
            outcome = read_outcome::failed;
            break;
        }
    }
    stream->source().set_wait_listener(nullptr);
    if (stop_requested) return read_outcome::stopped;
    return outcome;
}

}  // namespace

std::unique_ptr<capture_input> open_pcapng_per_interface(const std::string &name, const capture_open_options &options,
                                                         std::string *error) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": " + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<decompressing_reader> source(
        new decompressing_reader(fd, nullptr, 0, options.zstd_window_max_bytes));
    std::unique_ptr<capture_stream> stream(new capture_stream(std::move(source), name, options.secrets));
    std::unique_ptr<pcapng_interfaces_input> input(new pcapng_interfaces_input(std::move(stream), name));
    std::string reason;
    if (!input->start(&reason)) {
        *error = name + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<capture_input>(std::move(input));
}
