#include "input/gzip_member_inflater.h"

#ifdef BRISAND_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <climits>

// igzip parses the gzip header and checks the trailer itself (crc_flag
// ISAL_GZIP); a member ends at ISAL_BLOCK_FINISH.
struct gzip_member_inflater::state {
    inflate_state igzip;
    const char *why = "corrupt gzip data";
};

gzip_member_inflater::gzip_member_inflater() : decoder(new state) {}
gzip_member_inflater::~gzip_member_inflater() {}

bool gzip_member_inflater::start() {
    isal_inflate_init(&decoder->igzip);
    decoder->igzip.crc_flag = ISAL_GZIP;
    return true;
}

namespace {

const char *describe_igzip_error(int result) {
    switch (result) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return "inflate failed";
    }
}

}  // namespace

inflate_status gzip_member_inflater::inflate_into(byte_view in, uint8_t *out, size_t out_len, size_t *consumed,
                                                  size_t *produced) {
    inflate_state &igzip = decoder->igzip;
    // Its counts are 32-bit: a larger slice is taken in part.
    uint32_t in_len = in.len < UINT_MAX ? uint32_t(in.len) : UINT_MAX;
    uint32_t room = out_len < UINT_MAX ? uint32_t(out_len) : UINT_MAX;
    igzip.next_in = const_cast<uint8_t *>(in.data);
    igzip.avail_in = in_len;
    igzip.next_out = out;
    igzip.avail_out = room;
    int result = isal_inflate(&igzip);
    *consumed = in_len - igzip.avail_in;
    *produced = room - igzip.avail_out;
    if (result < 0) {
        decoder->why = describe_igzip_error(result);
        return inflate_status::corrupt;
    }
    return igzip.block_state == ISAL_BLOCK_FINISH ? inflate_status::stream_end : inflate_status::more;
}

const char *gzip_member_inflater::message() const { return decoder->why; }
const char *gzip_member_inflater::implementation() { return "ISA-L igzip"; }

#else

struct gzip_member_inflater::state {
    zlib_inflater zlib;
};

gzip_member_inflater::gzip_member_inflater() : decoder(new state) {}
gzip_member_inflater::~gzip_member_inflater() {}

bool gzip_member_inflater::start() { return decoder->zlib.start(zlib_wrapper::gzip); }

inflate_status gzip_member_inflater::inflate_into(byte_view in, uint8_t *out, size_t out_len, size_t *consumed,
                                                  size_t *produced) {
    return decoder->zlib.inflate_into(in, out, out_len, consumed, produced);
}

const char *gzip_member_inflater::message() const { return decoder->zlib.message(); }
const char *gzip_member_inflater::implementation() { return "zlib"; }

#endif
