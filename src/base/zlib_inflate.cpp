// zlib's inflate behind one interface: the capture reader (gzip captures)
// and the HTTP content decoders (gzip, deflate) both go through it.
#include "base/zlib_inflate.h"

#include <algorithm>

namespace {

const size_t max_call_bytes = size_t(1) << 30;  // input or output of one inflate call; fits uInt

int window_bits(zlib_wrapper wrapper) {
    switch (wrapper) {
    case zlib_wrapper::gzip: return 16 + MAX_WBITS;  // a gzip wrapper, any window size
    case zlib_wrapper::zlib: return MAX_WBITS;
    case zlib_wrapper::raw: return -MAX_WBITS;
    }
    return MAX_WBITS;
}

}  // namespace

zlib_inflater::~zlib_inflater() {
    if (initialised) inflateEnd(&zs);
}

bool zlib_inflater::start(zlib_wrapper wrapper) {
    if (!initialised) {
        initialised = inflateInit2(&zs, window_bits(wrapper)) == Z_OK;
        return initialised;
    }
    return inflateReset2(&zs, window_bits(wrapper)) == Z_OK;
}

inflate_status zlib_inflater::inflate_into(byte_view in, uint8_t *out, size_t out_len, size_t *consumed,
                                           size_t *produced) {
    const size_t in_take = std::min(in.len, max_call_bytes);
    const size_t out_take = std::min(out_len, max_call_bytes);
    zs.next_in = const_cast<Bytef *>(in.data);
    zs.avail_in = uInt(in_take);
    zs.next_out = out;
    zs.avail_out = uInt(out_take);
    int status = inflate(&zs, Z_NO_FLUSH);
    *consumed = in_take - zs.avail_in;
    *produced = out_take - zs.avail_out;
    if (status == Z_STREAM_END) return inflate_status::stream_end;
    // Z_BUF_ERROR: no progress was possible, which only asks for more.
    if (status == Z_OK || status == Z_BUF_ERROR) return inflate_status::more;
    return inflate_status::corrupt;
}

inflate_status zlib_inflater::inflate_to(byte_view in, uint8_t *buffer, size_t buffer_len, const inflate_sink &sink,
                                         size_t *consumed) {
    size_t taken = 0;
    inflate_status status = inflate_status::more;
    for (;;) {
        size_t step_in = 0, step_out = 0;
        status = inflate_into(in.from(taken), buffer, buffer_len, &step_in, &step_out);
        taken += step_in;
        if (step_out > 0 && !sink(buffer, step_out)) {
            status = inflate_status::stopped;
            break;
        }
        if (status != inflate_status::more) break;
        // A full buffer may leave output inside zlib, even with no input left.
        bool output_full = step_out == std::min(buffer_len, max_call_bytes);
        if (taken == in.len && !output_full) break;
        if (step_in == 0 && step_out == 0) break;  // zlib can go no further with this input
    }
    *consumed = taken;
    return status;
}
