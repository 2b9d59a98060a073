#include "http2/hpack_inflater.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

hpack_inflater::hpack_inflater() {
    if (nghttp2_hd_inflate_new(&inflater) != 0) {
        inflater = nullptr;
        failure_text = "no memory for the HPACK inflater";
    }
}

hpack_inflater::~hpack_inflater() {
    if (inflater) nghttp2_hd_inflate_del(inflater);
}

bool hpack_inflater::set_table_limit(uint32_t table_bytes) {
    if (!inflater || failure_text) return false;
    size_t limit = std::min(table_bytes, hpack_max_table_bytes);
    if (nghttp2_hd_inflate_change_table_size(inflater, limit) != 0) {
        failure_text = "table size changed inside a header block";
        return false;
    }
    return true;
}

namespace {

void keep_field(const nghttp2_nv &field, h2_header_list *fields) {
    size_t bytes = field.namelen + field.valuelen;
    if (fields->capped || fields->kept_bytes + bytes > hpack_max_kept_block_bytes) {
        fields->capped = true;
        return;
    }
    fields->kept_bytes += bytes;
    fields->fields.push_back(h2_header_field{std::string(reinterpret_cast<const char *>(field.name), field.namelen),
                                             std::string(reinterpret_cast<const char *>(field.value), field.valuelen)});
}

}  // namespace

// The library consumes input up to each field it emits, so the loop goes on
// until the fragment is used up and no field is left to emit.
bool hpack_inflater::feed(byte_view fragment, bool final, h2_header_list *fields) {
    if (!inflater || failure_text) return false;
    const uint8_t *in = fragment.data;
    size_t left = fragment.len;
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, final ? 1 : 0);
        if (used < 0) {
            failure_text = nghttp2_strerror(int(used));
            return false;
        }
        in += used;
        left -= size_t(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) keep_field(field, fields);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            return true;
        }
        if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
    }
}
