// Streaming decoders of the HTTP content and transfer codings (RFC 9110
// section 8.4.1): gzip, deflate (zlib-wrapped or raw), br and zstd, alone or
// stacked, with a cap on the decoded output against compression bombs.
// Memory stays bounded whatever the ratio: each stage holds one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_view.h"

enum class content_coding { gzip, deflate, br, zstd, unknown };

// "gzip" and "x-gzip" are one coding (RFC 9110 section 8.4.1.3).
content_coding coding_from_name(const std::string &name);

enum class decode_status {
    complete,     // every stage reached its stream's end
    truncated,    // the input ended inside a stream
    corrupt,      // a stage met bytes it cannot decode
    capped,       // the output reached the cap and was cut there
    unsupported,  // a coding this program does not decode
    sink_failed,  // the output could not be written
    no_memory,    // a decoder could not be set up
};
const char *decode_status_name(decode_status status);

// Receives decoded bytes; false stops the decoding.
typedef std::function<bool(const uint8_t *data, size_t len)> decoded_sink;

class decode_stage;
enum class stage_result;

// Undoes codings applied in the given order (the first applied is undone
// last), feeding coded bytes in as they come.
class body_decoder {
public:
    body_decoder(const std::vector<content_coding> &applied, uint64_t cap_bytes, decoded_sink sink);
    ~body_decoder();
    // False once decoding has stopped; further input is ignored.
    bool feed(byte_view coded);
    // The input has ended: the outcome. Later calls return it again.
    decode_status finish();
    uint64_t decoded_bytes() const { return emitted; }

private:
    body_decoder(const body_decoder &) = delete;
    body_decoder &operator=(const body_decoder &) = delete;
    bool emit(const uint8_t *data, size_t len);
    // Notes a stage's damage; whether decoding goes on.
    bool took(stage_result result);

    std::vector<std::unique_ptr<decode_stage>> stages;  // stages[0] takes the wire bytes
    std::vector<decoded_sink> outputs;                  // outputs[i] takes what stages[i] decoded
    bool input_ended = false;                           // finish() was called
    decoded_sink sink;
    uint64_t cap;                                     // most decoded bytes handed to the sink
    uint64_t emitted = 0;                             // decoded bytes handed to the sink
    decode_status failure = decode_status::complete;  // first reason decoding stopped
};
