// The one place that runs zlib's inflate: a streaming inflater over input
// slices of any size, for the gzip, zlib and raw deflate formats, whose
// output goes into a caller's buffer or through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <zlib.h>

#include "base/byte_view.h"

enum class zlib_wrapper {
    gzip,  // RFC 1952: one member; the caller starts the next one
    zlib,  // RFC 1950
    raw,   // RFC 1951, no wrapper
};

enum class inflate_status {
    more,        // the input is used up or the output is full: more may follow
    stream_end,  // the stream (a gzip member) is complete; the bytes after it are not taken
    corrupt,     // bytes zlib cannot decode; message() tells why
    stopped,     // the sink refused output
};

// Receives inflated bytes; false stops the inflating.
typedef std::function<bool(const uint8_t *data, size_t len)> inflate_sink;

class zlib_inflater {
public:
    zlib_inflater() {}
    ~zlib_inflater();
    // Starts a stream: the first, or the next one (a further gzip member)
    // after an end. False when zlib cannot be set up.
    bool start(zlib_wrapper wrapper);
    bool started() const { return initialised; }
    // One step: inflates from in into out[0, out_len) until either runs out
    // or the stream ends; *consumed and *produced tell how far each went.
    inflate_status inflate_into(byte_view in, uint8_t *out, size_t out_len, size_t *consumed, size_t *produced);
    // All of in, or up to the stream's end, through buffer to sink, which
    // sees each filled stretch as it comes, so memory stays bounded
    // whatever the ratio. *consumed: the input bytes taken.
    inflate_status inflate_to(byte_view in, uint8_t *buffer, size_t buffer_len, const inflate_sink &sink,
                              size_t *consumed);
    // zlib's reason for the last corrupt status.
    const char *message() const { return zs.msg ? zs.msg : "inflate failed"; }

private:
    zlib_inflater(const zlib_inflater &) = delete;
    zlib_inflater &operator=(const zlib_inflater &) = delete;

    z_stream zs{};
    bool initialised = false;
};
