// The walk keeps no copy of what it passes: a whole header is looked at
// where it lies, in the reader's buffer, and only a header cut by the end
// of a read, a stop, or a search for the next record goes through a buffer
// of its own.
#define _GNU_SOURCE 1  // fopencookie
#include "input/capture_stream.h"

#include "input/pcapng_blocks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A read straight into the reader's buffer takes at most this much, so
// what a stop leaves over always fits the held buffer with room for a
// search: a record header, the largest record and the header after it.
constexpr size_t direct_read_max_bytes = 1 << 20;
constexpr size_t held_capacity_bytes = 2 * direct_read_max_bytes;
// The reader's stdio buffer: records are small and many.
constexpr size_t stdio_buffer_bytes = 1 << 20;
// Losses named one by one in the end-of-input message; more are counted.
constexpr size_t losses_named = 8;

}  // namespace

capture_stream::capture_stream(std::unique_ptr<decompressing_reader> source, const std::string &name_,
                               embedded_secrets_listener *secrets)
    : reader(std::move(source)), name(name_), secrets_listener(secrets) {
    held = static_cast<uint8_t *>(malloc(held_capacity_bytes));
    // Without room for what a stop leaves over the walk cannot cut: the
    // bytes then pass as they are, which is how a reader alone reads them.
    if (!held) walking = false;
}

capture_stream::~capture_stream() {
    free(held);
    free(stdio_buffer);
}

// A header needs all its bytes in one piece; a body passes in any pieces.
capture_stream::scan_result capture_stream::scan(const uint8_t *bytes, size_t len, bool at_end) {
    size_t i = 0;
    while (i < len && walking) {
        if (body_left > 0) {
            size_t take = body_left < len - i ? size_t(body_left) : len - i;
            pass_body(bytes + i, take);
            i += take;
            position += take;
            body_left -= take;
            if (body_left == 0 && capturing_secrets) finish_secrets_block();
            if (body_left == 0 && capturing_interface) finish_interface_block();
            continue;
        }
        stop reason = stop::none;
        size_t header = scan_header(byte_view{bytes + i, len - i}, &reason);
        // A header cut by the end of the capture is the reader's to report.
        if (reason == stop::need_more && at_end) walking = false;
        else if (reason != stop::none) return {i, reason};
        i += header;
        position += header;
    }
    return {len, stop::none};
}

size_t capture_stream::scan_header(byte_view bytes, stop *reason) {
    if (format == capture_format::unknown) {
        if (!bytes.has(0, 4)) {
            *reason = stop::need_more;
            return 0;
        }
        format = format_of_magic(bytes);
        // Not a savefile: the reader says what it is.
        if (format == capture_format::unknown) walking = false;
    }
    if (format == capture_format::pcap) return scan_pcap_header(bytes, reason);
    if (format == capture_format::pcapng) return scan_pcapng_header(bytes, reason);
    return 0;
}

size_t capture_stream::scan_pcap_header(byte_view bytes, stop *reason) {
    size_t needed = file_header_seen ? pcap_record_header_bytes : pcap_file_header_bytes;
    if (!bytes.has(0, needed)) {
        *reason = stop::need_more;
        return 0;
    }
    if (!file_header_seen) {
        if (!read_pcap_file_header(bytes, &pcap_facts)) walking = false;
        file_header_seen = true;
        return pcap_file_header_bytes;
    }
    pcap_record_header record = read_pcap_record_header(bytes, pcap_facts.big_endian);
    if (record_header_damaged(record)) {
        *reason = stop::damaged_record;
        return 0;
    }
    body_left = record.caplen;
    last_record_seconds = record.seconds;
    return pcap_record_header_bytes;
}

size_t capture_stream::scan_pcapng_header(byte_view bytes, stop *reason) {
    size_t needed = bytes.has(0, 4) && bytes.be32(0) == pcapng_section_header_type ? pcapng_section_header_prefix_bytes
                                                                                   : pcapng_interface_prefix_bytes;
    if (!bytes.has(0, needed)) {
        *reason = stop::need_more;
        return 0;
    }
    pcapng_block_header block;
    // A block the walk cannot follow ends the reader's file there too:
    // from here on the bytes pass as they are.
    if (!read_pcapng_block_header(bytes, section_big_endian, &block) || !pcapng_block_length_sane(block.total_length)) {
        walking = false;
        return 0;
    }
    if (block.type == pcapng_section_header_type) {
        if (section_known && block.big_endian != section_big_endian && !every_block_passes) {
            *reason = stop::section_change;
            return 0;
        }
        section_big_endian = block.big_endian;
        section_known = true;
        interface_blocks.clear();
        interface_blocks_bytes = 0;
        interface_blocks_lost = false;
    }
    if (block.type == pcapng_interface_description_type && !scan_interface_header(bytes, reason)) return 0;
    if (block.type == pcapng_decryption_secrets_type) {
        capturing_secrets = true;
        secrets_seen++;
        secrets_block_offset = position;
        secrets_block.assign(bytes.data, bytes.data + pcapng_block_header_bytes);
    }
    body_left = block.total_length - pcapng_block_header_bytes;
    return pcapng_block_header_bytes;
}

// Stops before an interface of another link type than the reader's first;
// else keeps the block, whole, while the section's blocks stay in bounds.
bool capture_stream::scan_interface_header(byte_view bytes, stop *reason) {
    const int link_type = section_big_endian ? bytes.be16(8) : swap2(bytes.be16(8));
    if (handed_link_type < 0) handed_link_type = link_type;
    if (link_type != handed_link_type && !every_block_passes) {
        *reason = stop::interface_change;
        return false;
    }
    if (interface_blocks_lost) return true;
    capturing_interface = true;
    interface_block.assign(bytes.data, bytes.data + pcapng_block_header_bytes);
    return true;
}

void capture_stream::finish_interface_block() {
    capturing_interface = false;
    if (interface_blocks_bytes + interface_block.size() > interface_blocks_cap_bytes) {
        interface_blocks_lost = true;
        std::vector<std::vector<uint8_t>>().swap(interface_blocks);
    } else {
        interface_blocks_bytes += interface_block.size();
        interface_blocks.push_back(interface_block);
    }
    std::vector<uint8_t>().swap(interface_block);
}

void capture_stream::pass_body(const uint8_t *bytes, size_t len) {
    if (capturing_interface) interface_block.insert(interface_block.end(), bytes, bytes + len);
    if (!capturing_secrets) return;
    // The block's length was checked against the largest block: it is
    // bounded before anything is kept.
    if (secrets_bytes + secrets_block.size() + len > embedded_secrets_cap_bytes) {
        capturing_secrets = false;
        std::vector<uint8_t>().swap(secrets_block);
        refuse_secrets_block("past the " + std::to_string(embedded_secrets_cap_bytes >> 20) +
                             " MiB of secrets kept of one capture");
        return;
    }
    secrets_block.insert(secrets_block.end(), bytes, bytes + len);
}

void capture_stream::finish_secrets_block() {
    capturing_secrets = false;
    decryption_secrets found;
    byte_view block{secrets_block.data(), secrets_block.size()};
    std::string why;
    if (read_decryption_secrets(block, section_big_endian, &found, &why)) {
        secrets_blocks++;
        secrets_bytes += found.data.len;
        if (secrets_listener)
            secrets_listener->secrets_found(found.secrets_type, found.data,
                                            name + ", decryption secrets block " + std::to_string(secrets_seen));
    } else {
        refuse_secrets_block(why);
    }
    std::vector<uint8_t>().swap(secrets_block);
}

void capture_stream::refuse_secrets_block(const std::string &why) {
    secrets_refused++;
    if (refused_secrets.size() < losses_named)
        refused_secrets.push_back("decryption secrets block " + std::to_string(secrets_seen) + " at byte " +
                                  std::to_string(secrets_block_offset) + ": " + why);
}

std::string capture_stream::refused_secrets_text() const {
    std::string text;
    for (const std::string &refusal : refused_secrets) text += (text.empty() ? "" : "; ") + refusal;
    if (secrets_refused > refused_secrets.size())
        text += "; and " + std::to_string(secrets_refused - refused_secrets.size()) + " more";
    return text;
}

ssize_t capture_stream::read(uint8_t *out, size_t len) {
    for (;;) {
        if (section_change || interface_change || len == 0) return 0;
        if (resyncing && !resynchronise()) return -1;  // the source's error, errno set
        if (resyncing) continue;
        bool again = false;
        ssize_t got =
            held_pos < held_len || pending != stop::none ? read_held(out, len, &again) : read_direct(out, len, &again);
        if (!again) return got;
    }
}

ssize_t capture_stream::read_direct(uint8_t *out, size_t len, bool *again) {
    ssize_t got = reader->read(out, len < direct_read_max_bytes ? len : direct_read_max_bytes);
    if (got <= 0) {
        if (got == 0) source_ended = true;
        return got;
    }
    scan_result result = scan(out, size_t(got), false);
    if (result.reason == stop::none) return got;
    hold(out + result.passed, size_t(got) - result.passed);
    pending = result.reason;
    if (result.passed > 0) return ssize_t(result.passed);
    *again = true;
    return 0;
}

// What was held is scanned once; what the scan passed goes out in as many
// reads as the reader makes, and the stop is acted on after the last.
ssize_t capture_stream::read_held(uint8_t *out, size_t len, bool *again) {
    if (held_passable == 0 && pending == stop::none) {
        scan_result result = scan(held + held_pos, held_len - held_pos, source_ended);
        held_passable = result.passed;
        pending = result.reason;
    }
    if (held_passable > 0) {
        size_t count = held_passable < len ? held_passable : len;
        memcpy(out, held + held_pos, count);
        held_pos += count;
        held_passable -= count;
        return ssize_t(count);
    }
    stop reason = pending;
    pending = stop::none;
    *again = true;
    switch (reason) {
    case stop::need_more:
        if (refill_held() < 0) {
            pending = stop::need_more;
            *again = false;
            return -1;
        }
        break;
    case stop::damaged_record:
        resyncing = true;
        current_loss =
            loss{position,
                 read_pcap_record_header(byte_view{held + held_pos, held_len - held_pos}, pcap_facts.big_endian).caplen,
                 0, false};
        break;
    case stop::section_change:
        section_change = true;
        *again = false;
        break;
    case stop::interface_change:
        interface_change = true;
        *again = false;
        break;
    case stop::none: break;
    }
    return 0;
}

void capture_stream::hold(const uint8_t *bytes, size_t len) {
    // Only ever called with the held buffer empty, and len at most a direct read.
    held_pos = 0;
    held_passable = 0;
    memcpy(held, bytes, len);
    held_len = len;
}

// More bytes behind those held: the count read, 0 at the source's end
// (which is then noted), -1 on the source's error.
ssize_t capture_stream::refill_held() {
    if (held_pos > 0) {
        memmove(held, held + held_pos, held_len - held_pos);
        held_len -= held_pos;
        held_pos = 0;
    }
    if (source_ended) return 0;
    ssize_t got = reader->read(held + held_len, held_capacity_bytes - held_len);
    if (got > 0) held_len += size_t(got);
    if (got == 0) source_ended = true;
    return got;
}

// Skips, a byte at a time, to the next offset where a plausible record
// header is followed by another (or by the end). False on the source's
// error, to be called again; true once the search is over.
bool capture_stream::resynchronise() {
    for (;;) {
        held_pos++;
        position++;
        current_loss.skipped++;
        bool undecided = false;
        if (held_pos < held_len && candidate_at(held_pos, &undecided)) break;
        if (undecided || held_pos >= held_len) {
            if (held_pos >= held_len && source_ended) {
                current_loss.to_the_end = true;
                current_loss.skipped += held_len - held_pos;
                held_pos = held_len;
                walking = false;
                break;
            }
            held_pos--;  // looked at again once more bytes are held
            position--;
            current_loss.skipped--;
            if (refill_held() < 0) return false;
        }
    }
    losses.push_back(current_loss);
    resyncing = false;
    held_passable = 0;
    return true;
}

bool capture_stream::candidate_at(size_t at, bool *undecided) const {
    size_t available = held_len - at;
    if (available < pcap_record_header_bytes) {
        *undecided = !source_ended;
        return false;
    }
    pcap_record_header record = read_pcap_record_header(byte_view{held + at, available}, pcap_facts.big_endian);
    if (!record_header_plausible(record, pcap_facts, last_record_seconds)) return false;
    size_t next = pcap_record_header_bytes + record.caplen;
    // The last record of the capture must end with it: a cut one cannot be
    // told from bytes that only look like a header.
    if (available < next + pcap_record_header_bytes) {
        *undecided = !source_ended;
        return source_ended && available == next;
    }
    pcap_record_header after =
        read_pcap_record_header(byte_view{held + at + next, available - next}, pcap_facts.big_endian);
    return record_header_plausible(after, pcap_facts, record.seconds);
}

void capture_stream::resume_at_section() {
    section_change = false;
    section_known = false;  // the section header sets its own order
    handed_link_type = -1;  // a new reader handle reads the section
}

void capture_stream::pass_every_block() {
    interface_change = false;
    every_block_passes = true;
}

std::string capture_stream::losses_text() const {
    std::string text;
    uint64_t skipped = 0;
    for (size_t i = 0; i < losses.size(); i++) {
        const loss &lost = losses[i];
        skipped += lost.skipped;
        if (i >= losses_named) continue;
        if (!text.empty()) text += "; ";
        text += "damaged record header at byte " + std::to_string(lost.offset) + " (a captured length of " +
                std::to_string(lost.caplen) + ", above " + std::to_string(largest_record_bytes) + "): ";
        if (lost.to_the_end)
            text += "no plausible record after it; the last " + std::to_string(lost.skipped) + " bytes skipped";
        else
            text += std::to_string(lost.skipped) + " bytes skipped to the next plausible record, at byte " +
                    std::to_string(lost.offset + lost.skipped);
    }
    if (losses.size() > losses_named) text += "; and " + std::to_string(losses.size() - losses_named) + " more";
    if (losses.size() == 1) return text;
    return std::to_string(losses.size()) + " damaged record headers, " + std::to_string(skipped) +
           " bytes skipped: " + text;
}

namespace {

ssize_t cookie_read(void *cookie, char *buf, size_t size) {
    return static_cast<capture_stream *>(cookie)->read(reinterpret_cast<uint8_t *>(buf), size);
}

int cookie_close(void *) { return 0; }

}  // namespace

FILE *capture_stream::open_file() {
    cookie_io_functions_t functions = {cookie_read, nullptr, nullptr, cookie_close};
    FILE *stream = fopencookie(this, "r", functions);
    if (!stream) return nullptr;
    // The stream before this one is closed: its buffer can go.
    free(stdio_buffer);
    stdio_buffer = static_cast<char *>(malloc(stdio_buffer_bytes));
    if (stdio_buffer) setvbuf(stream, stdio_buffer, _IOFBF, stdio_buffer_bytes);
    return stream;
}
