// A capture's bytes on their way to a reader (libpcap, or the built-in
// one), walked record by record or block by block, so that what a reader
// cannot do on its own is done here:
// - A classic record header no capture tool writes, in the middle of a
//   file, is damage, not a cut: its offset is noted, the stream skips to
//   the next plausible record (its lengths fit, and the header after it is
//   plausible too) and the reader reads on as if nothing had been there.
// - libpcap reads one byte order per pcapng file: the stream ends before a
//   section whose order differs, and the next reader handle reads on from
//   that section.
// - libpcap reads one link type per file: the stream ends before an
//   Interface Description Block of another link type than the first one
//   the reader was handed, keeping the section's interface blocks, so that
//   a reader of many link types can read on from there.
// - pcapng Decryption Secrets Blocks, which libpcap skips, are handed to a
//   listener as they pass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/capture_headers.h"
#include "input/decompressing_reader.h"
#include "input/embedded_secrets_listener.h"

// The most secrets data one capture may hand on: a key log line is about
// 200 bytes, so this holds hundreds of thousands of sessions, and a
// hostile file cannot make the run keep gigabytes of it.
constexpr uint64_t embedded_secrets_cap_bytes = 64 << 20;
// The most interface blocks of one section kept for a reader of many link
// types: each is a few dozen bytes, so this holds thousands of interfaces.
constexpr uint64_t interface_blocks_cap_bytes = 1 << 20;

class capture_stream {
public:
    // Reads from source; `name` is for messages; secrets may be null.
    capture_stream(std::unique_ptr<decompressing_reader> source, const std::string &name,
                   embedded_secrets_listener *secrets);
    ~capture_stream();

    // Up to len bytes for the reader; 0 at the end, or before a section of
    // another byte order; -1 as the source gives it (errno set).
    ssize_t read(uint8_t *out, size_t len);
    // A stdio stream over this one for one reader handle, with a large
    // buffer; closing it leaves this stream open. Null when stdio cannot
    // make one.
    FILE *open_file();

    // The stream stopped before a Section Header Block whose byte order
    // differs from the section before it; resume_at_section lets a new
    // handle read on from that block.
    bool at_section_change() const { return section_change; }
    void resume_at_section();
    // The stream stopped before an interface of another link type than the
    // first one it handed on; pass_every_block lets a reader of many link
    // types read on from that block, through every later section and
    // interface. The section's interface blocks before it, whole, and its
    // byte order, are that reader's to start with; false when the blocks
    // were too many to keep.
    bool at_interface_change() const { return interface_change; }
    void pass_every_block();
    bool section_interfaces_kept() const { return !interface_blocks_lost; }
    const std::vector<std::vector<uint8_t>> &section_interface_blocks() const { return interface_blocks; }
    bool big_endian_section() const { return section_big_endian; }

    // Whether damaged records were skipped, and where, for the input's end.
    bool records_lost() const { return !losses.empty(); }
    std::string losses_text() const;
    uint64_t secrets_blocks_found() const { return secrets_blocks; }
    uint64_t secrets_bytes_found() const { return secrets_bytes; }
    // Blocks not handed on: past the cap, or malformed; the text names the
    // first few by number and offset, with the reason.
    uint64_t secrets_blocks_refused() const { return secrets_refused; }
    std::string refused_secrets_text() const;

    decompressing_reader &source() { return *reader; }
    const decompressing_reader &source() const { return *reader; }

private:
    capture_stream(const capture_stream &) = delete;
    capture_stream &operator=(const capture_stream &) = delete;

    // Why a scan stopped short of the bytes it was given.
    enum class stop { none, need_more, damaged_record, section_change, interface_change };
    struct scan_result {
        size_t passed;  // bytes that may go to the reader
        stop reason;
    };
    struct loss {
        uint64_t offset;   // of the damaged header in the capture's bytes
        uint32_t caplen;   // what it claimed
        uint64_t skipped;  // bytes left out
        bool to_the_end;   // no plausible record after it
    };

    scan_result scan(const uint8_t *bytes, size_t len, bool at_end);
    size_t scan_header(byte_view bytes, stop *reason);
    size_t scan_pcap_header(byte_view bytes, stop *reason);
    size_t scan_pcapng_header(byte_view bytes, stop *reason);
    bool scan_interface_header(byte_view bytes, stop *reason);
    void pass_body(const uint8_t *bytes, size_t len);
    void finish_secrets_block();
    void finish_interface_block();
    void refuse_secrets_block(const std::string &why);

    ssize_t read_direct(uint8_t *out, size_t len, bool *again);
    ssize_t read_held(uint8_t *out, size_t len, bool *again);
    void hold(const uint8_t *bytes, size_t len);
    ssize_t refill_held();
    bool resynchronise();
    bool candidate_at(size_t at, bool *undecided) const;

    std::unique_ptr<decompressing_reader> reader;
    std::string name;
    embedded_secrets_listener *secrets_listener;  // not owned; may be null

    capture_format format = capture_format::unknown;
    bool walking = true;  // false once the walk lost its way: bytes pass unexamined
    bool file_header_seen = false;
    pcap_file_facts pcap_facts;
    int64_t last_record_seconds = -1;  // of the last record header passed; -1 before the first
    bool section_big_endian = false;
    bool section_known = false;  // a section header has set its order
    bool section_change = false;
    uint64_t body_left = 0;  // bytes of the current record or block after its header
    uint64_t position = 0;   // offset in the capture's bytes of the next byte to scan

    uint8_t *held = nullptr;  // bytes read from the source but not yet passed on
    size_t held_pos = 0, held_len = 0;
    size_t held_passable = 0;   // of those, bytes from held_pos already scanned and passed
    stop pending = stop::none;  // acted on once the held bytes before it are passed
    bool source_ended = false;
    bool resyncing = false;
    loss current_loss{0, 0, 0, false};  // while resyncing
    char *stdio_buffer = nullptr;       // of the last stream open_file made

    bool interface_change = false;
    bool every_block_passes = false;  // a reader of many link types reads on: no stop but for damage
    int handed_link_type = -1;        // of the first interface handed to the current reader; -1: none yet
    bool capturing_interface = false;
    std::vector<uint8_t> interface_block;                // the Interface Description Block being passed
    std::vector<std::vector<uint8_t>> interface_blocks;  // the current section's, whole
    uint64_t interface_blocks_bytes = 0;
    bool interface_blocks_lost = false;  // past interface_blocks_cap_bytes

    bool capturing_secrets = false;
    std::vector<uint8_t> secrets_block;  // the Decryption Secrets Block being passed
    uint64_t secrets_block_offset = 0;   // of its header in the capture's bytes
    uint64_t secrets_seen = 0;           // blocks met, handed on or not: they are numbered from 1
    uint64_t secrets_blocks = 0, secrets_bytes = 0, secrets_refused = 0;
    std::vector<std::string> refused_secrets;  // the first losses_named refusals, each named

    std::vector<loss> losses;
};
