// The coding stages behind body_decoder: zlib for gzip and deflate, the
// brotli and zstd reference decoders for br and zstd.
#include "http/content_decoders.h"

#include <brotli/decode.h>
#include <zstd.h>

#include <new>

#include "base/zlib_inflate.h"

namespace {

const size_t stage_output_bytes = 65536;      // decoded bytes per decoder call
// RFC 8878 section 3.1.1.1.2 bounds the window a decoder must support for
// the zstd content coding at 8 MB; larger windows would let a sender make
// the decoder allocate far more.
const int zstd_window_log_max = 23;

enum class stage_result { more, stopped, corrupt };

typedef std::function<bool(const uint8_t *, size_t)> stage_output;

}  // namespace

class decode_stage {
public:
    virtual ~decode_stage() {}
    virtual bool ready() const = 0;
    // Decodes what it can of in, handing the output on.
    virtual stage_result push(byte_view in, const stage_output &out) = 0;
    // Whether the last stream seen has reached its end.
    virtual bool ended() const = 0;

protected:
    uint8_t buffer[stage_output_bytes];
};

namespace {

// gzip (RFC 1952, members one after another) or deflate: RFC 9110 names the
// zlib format (RFC 1950), but servers long sent raw deflate (RFC 1951), so
// both are read, told apart by the zlib header's check bits.
class zlib_stage : public decode_stage {
public:
    explicit zlib_stage(bool gzip_) : gzip(gzip_) {}
    bool ready() const override { return true; }
    stage_result push(byte_view in, const stage_output &out) override;
    // A byte held back is the start of a member that never came whole.
    bool ended() const override { return stream_ended && !holding; }

private:
    bool start(byte_view in);
    stage_result inflate_input(byte_view in, const stage_output &out);

    zlib_inflater inflater;
    bool gzip;
    bool stream_ended = false;  // the member or stream seen last is complete
    bool finished = false;      // what follows the end is no further member: ignored
    // Whether a member starts, and with which wrapper, is told by two
    // bytes: a lone first byte waits here for the next piece.
    bool holding = false;
    uint8_t held_byte = 0;
};

// Takes two bytes: one alone could not tell a raw deflate block from one.
bool zlib_header(byte_view in) {
    return (in.u8(0) & 0x0F) == 8 && (in.u8(0) >> 4) <= 7 && (in.u8(0) * 256 + in.u8(1)) % 31 == 0;
}

bool zlib_stage::start(byte_view in) {
    return inflater.start(gzip               ? zlib_wrapper::gzip
                          : zlib_header(in) ? zlib_wrapper::zlib
                                            : zlib_wrapper::raw);
}

// A body cut into pieces decodes as it does whole, wherever the cuts fall.
stage_result zlib_stage::push(byte_view in, const stage_output &out) {
    while (holding && in.len > 0) {
        const uint8_t first_two[2] = {held_byte, in.u8(0)};
        holding = false;
        in = in.from(1);
        stage_result result = inflate_input(byte_view{first_two, sizeof first_two}, out);
        if (result != stage_result::more) return result;
    }
    if (holding) return stage_result::more;
    return inflate_input(in, out);
}

stage_result zlib_stage::inflate_input(byte_view in, const stage_output &out) {
    while (in.len > 0 && !finished) {
        if (!inflater.started() || stream_ended) {
            // Only a deflate body's first byte, and a 1F after a gzip
            // member, need the byte after them.
            bool needs_second_byte =
                in.len < 2 && (inflater.started() ? gzip && in.u8(0) == 0x1F : !gzip);
            if (needs_second_byte) {
                held_byte = in.u8(0);
                holding = true;
                break;
            }
            // RFC 1952 section 2.2: a gzip body may hold several members.
            if (stream_ended && !(gzip && in.u8(0) == 0x1F && in.u8(1) == 0x8B)) {
                finished = true;
                break;
            }
            if (!start(in)) return stage_result::corrupt;
            stream_ended = false;
        }
        size_t consumed = 0;
        inflate_status status = inflater.inflate_to(in, buffer, stage_output_bytes, out, &consumed);
        if (status == inflate_status::stopped) return stage_result::stopped;
        if (status == inflate_status::corrupt) return stage_result::corrupt;
        stream_ended = status == inflate_status::stream_end;
        in = in.from(consumed);
        if (consumed == 0 && !stream_ended) break;  // zlib wants nothing more of this input
    }
    return stage_result::more;
}

// br (RFC 7932).
class brotli_stage : public decode_stage {
public:
    brotli_stage() : state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~brotli_stage() override {
        if (state) BrotliDecoderDestroyInstance(state);
    }
    bool ready() const override { return state != nullptr; }
    stage_result push(byte_view in, const stage_output &out) override;
    bool ended() const override { return stream_ended; }

private:
    BrotliDecoderState *state;
    bool stream_ended = false;
};

stage_result brotli_stage::push(byte_view in, const stage_output &out) {
    const uint8_t *next_in = in.data;
    size_t avail_in = in.len;
    while (!stream_ended) {
        uint8_t *next_out = buffer;
        size_t avail_out = stage_output_bytes;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        size_t produced = stage_output_bytes - avail_out;
        if (produced > 0 && !out(buffer, produced)) return stage_result::stopped;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) stream_ended = true;
        else if (result == BROTLI_DECODER_RESULT_ERROR) return stage_result::corrupt;
        else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    return stage_result::more;  // bytes after the stream's end are ignored
}

// zstd (RFC 8878), frames one after another.
class zstd_stage : public decode_stage {
public:
    zstd_stage() : context(ZSTD_createDCtx()) {
        if (context) ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, zstd_window_log_max);
    }
    ~zstd_stage() override { ZSTD_freeDCtx(context); }
    bool ready() const override { return context != nullptr; }
    stage_result push(byte_view in, const stage_output &out) override;
    bool ended() const override { return frame_ended; }

private:
    ZSTD_DCtx *context;
    bool frame_ended = false;  // the last frame is complete
    bool started = false;      // some input seen
    bool finished = false;     // bytes after a frame that start no frame: ignored
};

stage_result zstd_stage::push(byte_view in, const stage_output &out) {
    if (finished) return stage_result::more;
    ZSTD_inBuffer input{in.data, in.len, 0};
    for (;;) {
        ZSTD_outBuffer output{buffer, stage_output_bytes, 0};
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) {
            if (frame_ended && started) {
                finished = true;
                return stage_result::more;
            }
            return stage_result::corrupt;
        }
        started = true;
        if (output.pos > 0 && !out(buffer, output.pos)) return stage_result::stopped;
        if (result == 0) frame_ended = true;
        else if (input.pos > 0 || output.pos > 0) frame_ended = false;
        if (input.pos == input.size && output.pos < output.size) break;
    }
    return stage_result::more;
}

std::unique_ptr<decode_stage> make_stage(content_coding coding) {
    decode_stage *stage = nullptr;
    switch (coding) {
    case content_coding::gzip: stage = new (std::nothrow) zlib_stage(true); break;
    case content_coding::deflate: stage = new (std::nothrow) zlib_stage(false); break;
    case content_coding::br: stage = new (std::nothrow) brotli_stage(); break;
    case content_coding::zstd: stage = new (std::nothrow) zstd_stage(); break;
    case content_coding::unknown: break;
    }
    return std::unique_ptr<decode_stage>(stage);
}

}  // namespace

content_coding coding_from_name(const std::string &name) {
    if (name == "gzip" || name == "x-gzip") return content_coding::gzip;
    if (name == "deflate") return content_coding::deflate;
    if (name == "br") return content_coding::br;
    if (name == "zstd") return content_coding::zstd;
    return content_coding::unknown;
}

const char *decode_status_name(decode_status status) {
    switch (status) {
    case decode_status::complete: return "complete";
    case decode_status::truncated: return "truncated";
    case decode_status::corrupt: return "corrupt";
    case decode_status::capped: return "capped";
    case decode_status::unsupported: return "unsupported_coding";
    case decode_status::sink_failed: return "write_failed";
    case decode_status::no_memory: return "no_memory";
    }
    return "unknown";
}

body_decoder::body_decoder(const std::vector<content_coding> &applied, uint64_t cap_bytes,
                           decoded_sink sink_)
    : sink(std::move(sink_)), cap(cap_bytes) {
    for (auto coding = applied.rbegin(); coding != applied.rend(); ++coding) {
        if (*coding == content_coding::unknown) {
            failure = decode_status::unsupported;
            return;
        }
        std::unique_ptr<decode_stage> stage = make_stage(*coding);
        if (!stage || !stage->ready()) {
            failure = decode_status::no_memory;
            return;
        }
        stages.push_back(std::move(stage));
    }
}

body_decoder::~body_decoder() {}

bool body_decoder::emit(const uint8_t *data, size_t len) {
    if (failure != decode_status::complete) return false;
    if (len > cap - emitted) {
        len = size_t(cap - emitted);
        failure = decode_status::capped;
    }
    if (len > 0 && !sink(data, len)) {
        failure = decode_status::sink_failed;
        return false;
    }
    emitted += len;
    return failure == decode_status::complete;
}

bool body_decoder::feed(byte_view coded) {
    if (failure != decode_status::complete || stages.empty()) return false;
    // Each stage hands its output to the next; the last one to the sink.
    std::vector<stage_output> outputs(stages.size());
    for (size_t i = stages.size(); i-- > 0;) {
        if (i + 1 == stages.size()) {
            outputs[i] = [this](const uint8_t *data, size_t len) { return emit(data, len); };
        } else {
            outputs[i] = [this, i, &outputs](const uint8_t *data, size_t len) {
                stage_result result = stages[i + 1]->push(byte_view{data, len}, outputs[i + 1]);
                if (result == stage_result::corrupt && failure == decode_status::complete)
                    failure = decode_status::corrupt;
                return result == stage_result::more;
            };
        }
    }
    stage_result result = stages[0]->push(coded, outputs[0]);
    if (result == stage_result::corrupt && failure == decode_status::complete)
        failure = decode_status::corrupt;
    return failure == decode_status::complete;
}

decode_status body_decoder::finish() {
    if (failure != decode_status::complete) return failure;
    if (stages.empty()) return decode_status::unsupported;
    for (const std::unique_ptr<decode_stage> &stage : stages)
        if (!stage->ended()) return decode_status::truncated;
    return decode_status::complete;
}
