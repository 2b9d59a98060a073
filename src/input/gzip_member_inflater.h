// The gzip members of a compressed capture, inflated step by step into a
// caller's buffer: with ISA-L's igzip where the build found it (several
// times zlib's speed), else with zlib through the program's one inflate
// loop. Both give the same bytes and the same three endings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_view.h"
#include "base/zlib_inflate.h"

class gzip_member_inflater {
public:
    gzip_member_inflater();
    ~gzip_member_inflater();

    // Starts a member: the first, or the next after an end. False when the
    // decoder cannot be set up.
    bool start();
    // One step from in into out[0, out_len): inflate_status::more,
    // stream_end (the member and its trailer are whole) or corrupt.
    inflate_status inflate_into(byte_view in, uint8_t *out, size_t out_len, size_t *consumed, size_t *produced);
    // Why the last step said corrupt.
    const char *message() const;
    // The decoder this build uses, for the level-100 description.
    static const char *implementation();

private:
    gzip_member_inflater(const gzip_member_inflater &) = delete;
    gzip_member_inflater &operator=(const gzip_member_inflater &) = delete;

    struct state;
    std::unique_ptr<state> decoder;
};
