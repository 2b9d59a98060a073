// The coding stages behind body_decoder: zlib for gzip and deflate, the
// brotli and zstd reference decoders for br and zstd.
#include "http/content_decoders.h"

#include <brotli/decode.h>
// ZSTD_isFrame (which legacy formats this libzstd reads) is declared in
// the advanced part of zstd.h; libzstd.so exports it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/zlib_inflate.h"

namespace {

const size_t stage_output_bytes = 65536;  // decoded bytes per decoder call
// RFC 8878 section 3.1.1.1.2 bounds the window a decoder must support for
// the zstd content coding at 8 MB; larger windows would let a sender make
// the decoder allocate far more.
const int zstd_window_log_max = 23;

typedef std::function<bool(const uint8_t *, size_t)> stage_output;

}  // namespace

// What a stage made of its input: go on, stopped by the output, damage.
enum class stage_result { more, stopped, corrupt };

class decode_stage {
public:
    virtual ~decode_stage() {}
    virtual bool ready() const = 0;
    // Decodes what it can of in, handing the output on.
    virtual stage_result push(byte_view in, const stage_output &out) = 0;
    // The input has ended: hands on what was held back for more.
    virtual stage_result end_input(const stage_output &) { return stage_result::more; }
    // Whether the last stream seen has reached its end.
    virtual bool ended() const = 0;

protected:
    uint8_t buffer[stage_output_bytes];
};

namespace {

// A stage whose library is called with its input in pieces of
// library_call_bytes at fixed places of the stream. libzstd and brotli lose
// what a call decoded when it meets damage (libzstd does not count the
// output it wrote, brotli drops what its window holds unflushed), so the
// bytes a damaged body decodes to, and whether the cap or the damage comes
// first, would otherwise depend on where the sender, the chunked framing or
// a hole cut the body. Fixed calls make them depend on the bytes alone.
class fixed_call_stage : public decode_stage {
public:
    stage_result push(byte_view in, const stage_output &out) final;
    stage_result end_input(const stage_output &out) final;

protected:
    // Decodes one call's input; last when the input ends with it. The
    // bytes it leaves at its end (*left of them, fewer than a call holds)
    // begin the next call's input.
    virtual stage_result call(byte_view in, const stage_output &out, bool last, size_t *left) = 0;

private:
    stage_result call_pending(const stage_output &out, bool last);
    static const size_t library_call_bytes = 65536;
    uint8_t pending[library_call_bytes];  // the next call's input
    size_t pending_len = 0;
};

stage_result fixed_call_stage::push(byte_view in, const stage_output &out) {
    while (in.len > 0) {
        size_t take = std::min(in.len, library_call_bytes - pending_len);
        memcpy(pending + pending_len, in.data, take);
        pending_len += take;
        in = in.from(take);
        if (pending_len < library_call_bytes) break;
        stage_result result = call_pending(out, false);
        if (result != stage_result::more) return result;
    }
    return stage_result::more;
}

stage_result fixed_call_stage::end_input(const stage_output &out) { return call_pending(out, true); }

stage_result fixed_call_stage::call_pending(const stage_output &out, bool last) {
    size_t left = 0;
    stage_result result = call(byte_view{pending, pending_len}, out, last, &left);
    left = std::min(left, pending_len - (last ? 0 : 1));  // each call takes a byte at least
    memmove(pending, pending + pending_len - left, left);
    pending_len = left;
    return result;
}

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
    return inflater.start(gzip ? zlib_wrapper::gzip : zlib_header(in) ? zlib_wrapper::zlib : zlib_wrapper::raw);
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
            bool needs_second_byte = in.len < 2 && (inflater.started() ? gzip && in.u8(0) == 0x1F : !gzip);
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
class brotli_stage : public fixed_call_stage {
public:
    brotli_stage() : state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~brotli_stage() override {
        if (state) BrotliDecoderDestroyInstance(state);
    }
    bool ready() const override { return state != nullptr; }
    bool ended() const override { return stream_ended; }

private:
    stage_result call(byte_view in, const stage_output &out, bool last, size_t *left) override;
    BrotliDecoderState *state;
    bool stream_ended = false;
};

stage_result brotli_stage::call(byte_view in, const stage_output &out, bool, size_t *left) {
    *left = 0;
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

// libzstd tells a legacy frame (the formats before 1.0, which it still
// reads, as `zstd -dc` does) only when the call that meets the frame sees
// its magic number and the byte after it; cut shorter, the same bytes are
// taken for damage. So a frame's first bytes are held until this many are
// there, and a body decodes alike wherever it was cut.
const size_t zstd_frame_start_bytes = 5;

// Whether bytes (at most four) begin the magic number of a frame libzstd
// reads: the current format, a skippable frame (RFC 8878 section 3.1.2), or
// a legacy format this libzstd was built to read.
bool begins_zstd_magic(byte_view bytes) {
    std::vector<uint32_t> magics = {ZSTD_MAGICNUMBER, 0x1EB52FFD};
    for (uint32_t version = 2; version <= 7; version++) magics.push_back(0xFD2FB520 + version);
    for (uint32_t low = 0; low < 16; low++) magics.push_back(ZSTD_MAGIC_SKIPPABLE_START | low);
    for (uint32_t magic : magics) {
        const uint8_t candidate[4] = {uint8_t(magic), uint8_t(magic >> 8), uint8_t(magic >> 16), uint8_t(magic >> 24)};
        if (memcmp(candidate, bytes.data, std::min<size_t>(bytes.len, 4)) == 0 &&
            ZSTD_isFrame(candidate, sizeof candidate))
            return true;
    }
    return false;
}

// zstd (RFC 8878), frames one after another.
class zstd_stage : public fixed_call_stage {
public:
    zstd_stage() : context(ZSTD_createDCtx()) {
        if (context) ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, zstd_window_log_max);
    }
    ~zstd_stage() override { ZSTD_freeDCtx(context); }
    bool ready() const override { return context != nullptr; }
    bool ended() const override { return frame_ended; }

private:
    stage_result call(byte_view in, const stage_output &out, bool last, size_t *left) override;
    stage_result end_in_frame_start(byte_view rest);
    stage_result take_end_of_frames();

    ZSTD_DCtx *context;
    bool at_frame_start = true;  // the next byte begins a frame: none yet, or the last one ended
    bool frame_ended = false;    // a frame was read to its end, and nothing of another since
    bool finished = false;       // bytes after a frame that start no frame: ignored
};

stage_result zstd_stage::call(byte_view in, const stage_output &out, bool last, size_t *left) {
    *left = 0;
    ZSTD_inBuffer input{in.data, in.len, 0};
    while (!finished) {
        size_t rest = input.size - input.pos;
        if (at_frame_start && rest < zstd_frame_start_bytes) {
            if (!last) *left = rest;  // the next call starts with them
            else if (rest > 0) return end_in_frame_start(in.from(input.pos));
            break;
        }
        ZSTD_outBuffer output{buffer, stage_output_bytes, 0};
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) return take_end_of_frames();
        if (output.pos > 0 && !out(buffer, output.pos)) return stage_result::stopped;
        at_frame_start = frame_ended = result == 0;
        if (input.pos == input.size && output.pos < output.size && !at_frame_start) break;
    }
    return stage_result::more;
}

// What follows the last frame and starts no frame is ignored, as after a
// gzip member; with no frame before it, the body is damaged.
stage_result zstd_stage::take_end_of_frames() {
    if (!frame_ended) return stage_result::corrupt;
    finished = true;
    return stage_result::more;
}

// The body ends in fewer bytes than tell a frame's start: a frame cut
// short, or bytes that start none.
stage_result zstd_stage::end_in_frame_start(byte_view rest) {
    if (!begins_zstd_magic(rest)) return take_end_of_frames();
    frame_ended = false;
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

body_decoder::body_decoder(const std::vector<content_coding> &applied, uint64_t cap_bytes, decoded_sink sink_)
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
    // Each stage hands its output to the next; the last one to the sink.
    outputs.resize(stages.size());
    for (size_t i = 0; i < stages.size(); i++) {
        if (i + 1 == stages.size()) {
            outputs[i] = [this](const uint8_t *data, size_t len) { return emit(data, len); };
        } else {
            outputs[i] = [this, i](const uint8_t *data, size_t len) {
                return took(stages[i + 1]->push(byte_view{data, len}, outputs[i + 1]));
            };
        }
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

bool body_decoder::took(stage_result result) {
    if (result == stage_result::corrupt && failure == decode_status::complete) failure = decode_status::corrupt;
    return result == stage_result::more && failure == decode_status::complete;
}

bool body_decoder::feed(byte_view coded) {
    if (failure != decode_status::complete || stages.empty() || input_ended) return false;
    return took(stages[0]->push(coded, outputs[0]));
}

// Held bytes are handed on stage by stage, first to last, so that each
// stage has all of its input before it is told the input has ended.
decode_status body_decoder::finish() {
    if (!input_ended) {
        input_ended = true;
        for (size_t i = 0; i < stages.size() && failure == decode_status::complete; i++)
            took(stages[i]->end_input(outputs[i]));
    }
    if (failure != decode_status::complete) return failure;
    if (stages.empty()) return decode_status::unsupported;
    for (const std::unique_ptr<decode_stage> &stage : stages)
        if (!stage->ended()) return decode_status::truncated;
    return decode_status::complete;
}
