// QPACK (RFC 9204) decoding of one side's field sections, through
// libnghttp3's QPACK decoder. The side's encoder stream is read only as far
// as each field section needs, so a section is decoded against the table as
// its encoder had made it, however far the stream went on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

struct nghttp3_qpack_decoder;

// The most dynamic table a side may make us keep (a larger announced
// SETTINGS_QPACK_MAX_TABLE_CAPACITY is honoured only up to here): an encoder
// that uses more is a decoding failure, not memory.
const uint64_t qpack_max_table_bytes = 1 << 20;
// Decoded name and value bytes kept of one field section; the rest is still
// decoded but not kept.
const size_t qpack_max_kept_section_bytes = 256 << 10;

struct h3_header_field {
    std::string name;
    std::string value;
};

// The fields of one field section, in order.
struct h3_field_list {
    std::vector<h3_header_field> fields;
    size_t kept_bytes = 0;  // names and values held in fields
    bool capped = false;    // fields past qpack_max_kept_section_bytes were dropped
};

// What became of decoding a field section, as the records name it.
enum class qpack_outcome : uint8_t {
    decoded,
    encoder_stream_lost,     // it needs table entries whose encoder-stream bytes the capture lost
    encoder_stream_ended,    // it needs table entries the captured encoder stream never brings
    encoder_stream_invalid,  // the encoder stream holds an instruction that cannot be decoded
    section_invalid,         // its own bytes do not decode, or name an entry no longer in the table
    section_too_large,       // a field longer than the library decodes
    section_lost,            // its bytes fall in a hole of the stream
    no_memory,
};
const char *qpack_outcome_name(qpack_outcome outcome);

// An integer with an N-bit prefix (RFC 7541 section 5.1, RFC 9204 section
// 4.1.1) at offset; false when the bytes end inside it or it exceeds 62 bits.
bool read_prefixed_integer(byte_view data, size_t offset, unsigned prefix_bits, uint64_t *value, size_t *bytes);

// The Required Insert Count a field section's encoded one stands for, given
// the table's MaxEntries and the inserts made so far (RFC 9204 section
// 4.5.1.1); false when the encoding is invalid.
bool required_insert_count(uint64_t encoded, uint64_t max_entries, uint64_t total_inserts, uint64_t *required);

class qpack_decoder {
public:
    // max_table_bytes: the capacity the decoding side announced in its
    // SETTINGS, taken up to qpack_max_table_bytes.
    explicit qpack_decoder(uint64_t max_table_bytes);
    ~qpack_decoder();
    // False when the library could not make its decoder.
    bool ready() const { return decoder != nullptr; }
    // The encoder stream's instructions, after its type; usable_bytes of
    // them are captured before its first hole (all when it has none).
    // Valid while the decoder decodes.
    void set_encoder_stream(byte_view instructions, size_t usable_bytes);
    // Decodes one field section of the stream, reading the encoder stream
    // first as far as the section's Required Insert Count.
    qpack_outcome decode(int64_t stream_id, byte_view section, h3_field_list *fields);
    uint64_t insert_count() const;
    uint64_t encoder_bytes_read() const { return encoder_read; }
    // The library's text for the last failure; null while there was none.
    const char *failure() const { return failure_text; }

private:
    qpack_decoder(const qpack_decoder &) = delete;
    qpack_decoder &operator=(const qpack_decoder &) = delete;
    qpack_outcome read_encoder_to(uint64_t inserts);
    qpack_outcome read_section(int64_t stream_id, byte_view section, h3_field_list *fields);
    bool make_library_decoder();
    void restore_after_failed_section();

    nghttp3_qpack_decoder *decoder = nullptr;
    uint64_t capacity = 0;          // the table allowed, bytes
    unsigned restores = 0;          // decoders remade after a failed section
    uint64_t max_entries = 0;       // MaxEntries of RFC 9204 section 3.2.2
    byte_view encoder{nullptr, 0};  // the encoder stream's instructions
    size_t encoder_usable = 0;      // of them before the first hole
    size_t encoder_read = 0;        // of them handed to the library
    bool encoder_failed = false;    // the library refused an instruction
    const char *failure_text = nullptr;
};
