// Content decoders: every coding, stacks, damage, the output cap, and
// input fed in pieces of any size.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "http/content_decoders.h"
#include "test_util.h"

namespace {

std::string gzip(const std::string &data) { return deflate_coded(data, 31); }
std::string zlib_deflate(const std::string &data) { return deflate_coded(data, 15); }
std::string raw_deflate(const std::string &data) { return deflate_coded(data, -15); }

std::string brotli(const std::string &data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t *>(data.data()), &size,
                                      reinterpret_cast<uint8_t *>(&out[0])));
    out.resize(size);
    return out;
}

std::string zstd(const std::string &data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t size = ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

struct decoded {
    std::string bytes;
    decode_status status;
};

// Feeds coded in pieces of piece_len bytes (0: all at once).
decoded decode(const std::vector<content_coding> &applied, const std::string &coded, size_t piece_len = 0,
               uint64_t cap = uint64_t(1) << 30) {
    decoded out;
    body_decoder decoder(applied, cap, [&out](const uint8_t *data, size_t len) {
        out.bytes.append(reinterpret_cast<const char *>(data), len);
        return true;
    });
    const uint8_t *data = reinterpret_cast<const uint8_t *>(coded.data());
    size_t step = piece_len ? piece_len : coded.size();
    for (size_t at = 0; at < coded.size(); at += step)
        if (!decoder.feed(byte_view{data + at, std::min(step, coded.size() - at)})) break;
    out.status = decoder.finish();
    EXPECT_EQ(out.bytes.size(), decoder.decoded_bytes());
    return out;
}

// Feeds coded in two pieces, cut at cut.
decoded decode_in_two(const std::vector<content_coding> &applied, const std::string &coded, size_t cut,
                      uint64_t cap = uint64_t(1) << 30) {
    decoded out;
    body_decoder decoder(applied, cap, [&out](const uint8_t *data, size_t len) {
        out.bytes.append(reinterpret_cast<const char *>(data), len);
        return true;
    });
    const uint8_t *data = reinterpret_cast<const uint8_t *>(coded.data());
    if (decoder.feed(byte_view{data, cut})) decoder.feed(byte_view{data + cut, coded.size() - cut});
    out.status = decoder.finish();
    return out;
}

const content_coding gz = content_coding::gzip, df = content_coding::deflate, br = content_coding::br,
                     zs = content_coding::zstd;

TEST(body_decoder_test, every_coding_whole_and_byte_by_byte) {
    // Longer than a stage's 64 KiB output buffer, so output is handed on in several calls.
    const std::string text = sample_text(150000);
    const struct {
        const char *what;
        std::vector<content_coding> applied;
        std::string coded;
    } cases[] = {
        {"gzip", {gz}, gzip(text)},
        {"gzip, two members", {gz}, gzip(text.substr(0, 1000)) + gzip(text.substr(1000))},
        {"deflate, zlib-wrapped", {df}, zlib_deflate(text)},
        {"deflate, raw", {df}, raw_deflate(text)},
        {"br", {br}, brotli(text)},
        {"zstd", {zs}, zstd(text)},
        {"zstd, two frames", {zs}, zstd(text.substr(0, 7)) + zstd(text.substr(7))},
        {"gzip then br", {gz, br}, brotli(gzip(text))},
        {"zstd then deflate", {zs, df}, raw_deflate(zstd(text))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {size_t(0), size_t(1), size_t(4093)}) {
            SCOPED_TRACE(piece);
            decoded out = decode(c.applied, c.coded, piece);
            EXPECT_STREQ("complete", decode_status_name(out.status));
            EXPECT_TRUE(out.bytes == text);
        }
    }
}

TEST(body_decoder_test, cut_and_corrupt_streams_keep_what_decoded) {
    const std::string text = sample_text(400000);
    for (content_coding coding : {gz, df, br, zs}) {
        std::string coded = coding == gz   ? gzip(text)
                            : coding == df ? zlib_deflate(text)
                            : coding == br ? brotli(text)
                                           : zstd(text);
        SCOPED_TRACE(int(coding));
        decoded cut = decode({coding}, coded.substr(0, coded.size() / 2));
        EXPECT_STREQ("truncated", decode_status_name(cut.status));
        EXPECT_GT(cut.bytes.size(), 0u);
        EXPECT_EQ(0, text.compare(0, cut.bytes.size(), cut.bytes));

        std::string damaged = coded;
        for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; i++) damaged[i] = char(~damaged[i]);
        decoded bad = decode({coding}, damaged);
        // gzip and zlib carry a checksum; br, and zstd without its optional
        // one, may decode damage into wrong bytes without noticing.
        if (coding == gz || coding == df) {
            EXPECT_STREQ("corrupt", decode_status_name(bad.status));
        }
        EXPECT_TRUE(bad.status != decode_status::complete || bad.bytes != text);
        EXPECT_LT(bad.bytes.size(), text.size() + 65536);
    }
}

// libzstd and brotli lose what a call decoded when it meets damage; where
// the body was cut must still not change the bytes decoded from a damaged
// body, nor whether its damage or the cap is met first.
TEST(body_decoder_test, a_damaged_body_decodes_alike_wherever_it_is_cut) {
    const std::string text = sample_text(300000);
    for (content_coding coding : {gz, df, br, zs}) {
        SCOPED_TRACE(int(coding));
        std::string damaged = coding == gz   ? gzip(text)
                              : coding == df ? zlib_deflate(text)
                              : coding == br ? brotli(text)
                                             : zstd(text);
        for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 32; i++) damaged[i] = char(~damaged[i]);
        const uint64_t no_cap = uint64_t(1) << 30;
        const uint64_t damage_found_at = decode({coding}, damaged).bytes.size();
        for (uint64_t cap : {no_cap, damage_found_at, damage_found_at - 1, damage_found_at - 20000}) {
            SCOPED_TRACE(cap);
            decoded whole = decode({coding}, damaged, 0, cap);
            for (size_t cut = 1; cut < damaged.size(); cut += 4999) {
                SCOPED_TRACE(cut);
                decoded pieces = decode_in_two({coding}, damaged, cut, cap);
                EXPECT_STREQ(decode_status_name(whole.status), decode_status_name(pieces.status));
                EXPECT_TRUE(whole.bytes == pieces.bytes);
            }
            EXPECT_STREQ(decode_status_name(whole.status),
                         decode_status_name(decode({coding}, damaged, 1, cap).status));
        }
    }
}

TEST(body_decoder_test, a_bomb_is_cut_at_the_cap) {
    const std::string zeros(20 * 1000 * 1000, '\0');
    const uint64_t cap = 1000 * 1000;
    for (const std::string &coded : {gzip(zeros), brotli(zeros), zstd(zeros)}) {
        decoded out = decode({coded[0] == '\x1f' ? gz : coded[0] == '\x28' ? zs : br}, coded, 0, cap);
        EXPECT_STREQ("capped", decode_status_name(out.status));
        EXPECT_EQ(cap, out.bytes.size());
    }
}

TEST(body_decoder_test, names_unknown_codings_and_ignores_trailing_bytes) {
    EXPECT_EQ(gz, coding_from_name("x-gzip"));
    EXPECT_EQ(content_coding::unknown, coding_from_name("compress"));
    EXPECT_STREQ("unsupported_coding", decode_status_name(decode({content_coding::unknown}, "abc").status));
    for (const std::string &coded : {gzip("abc") + "trailing", brotli("abc") + "trailing", zstd("abc") + "trailing"}) {
        content_coding coding = coded[0] == '\x1f' ? gz : coded[0] == '\x28' ? zs : br;
        decoded out = decode({coding}, coded);
        EXPECT_EQ("abc", out.bytes);
        EXPECT_STREQ("complete", decode_status_name(out.status));
    }
    EXPECT_STREQ("truncated", decode_status_name(decode({gz}, "").status));
}

// Whether a member starts, and which wrapper a deflate body has, is told by
// two bytes; a body whose pieces cut between them decodes as a whole one.
TEST(body_decoder_test, a_cut_between_the_two_bytes_that_tell_the_wrapper_changes_nothing) {
    // A raw deflate stored block whose unused header bits are set: its first
    // byte passes for a zlib header, the first two bytes do not.
    const std::string stored_blocks("\x08\x03\x00\xfc\xff"
                                    "abc"
                                    "\x01\x03\x00\xfc\xff"
                                    "def",
                                    16);
    const struct {
        const char *what;
        content_coding coding;
        std::string coded;
        const char *status;
        std::string bytes;
    } cases[] = {
        {"raw deflate, first byte like a zlib header", df, stored_blocks, "complete", "abcdef"},
        {"gzip, then bytes that start no member", gz, gzip("abc") + "\x1fX", "complete", "abc"},
        {"gzip, then the first byte of a member alone", gz, gzip("abc") + "\x1f", "truncated", "abc"},
        {"gzip, then one byte that starts no member", gz, gzip("abc") + "X", "complete", "abc"},
        {"zlib-wrapped deflate, then one byte", df, zlib_deflate("abc") + "\x1f", "complete", "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(piece);
            decoded out = decode({c.coding}, c.coded, piece);
            EXPECT_STREQ(c.status, decode_status_name(out.status));
            EXPECT_EQ(c.bytes, out.bytes);
        }
    }
}

// libzstd tells a legacy frame from a damaged one only when one call sees
// its magic and the byte after it; a body cut there (by Content-Length
// pieces, chunks or segments) must decode as the whole body does. The
// outcomes are those of `zstd -dc` on the whole body, except that bytes
// which start no frame after a complete one are ignored, as for gzip.
TEST(body_decoder_test, zstd_legacy_frames_decode_alike_wherever_the_body_is_cut) {
    const std::string hello = zstd_v05_frame("hello"), world = zstd_v05_frame("world");
    const struct {
        const char *what;
        std::string coded;
        const char *status;
        std::string bytes;
    } cases[] = {
        {"two legacy frames", hello + world, "complete", "helloworld"},
        {"a legacy frame, then a current one", hello + zstd("abc"), "complete", "helloabc"},
        {"a current frame, then a legacy one", zstd("abc") + hello, "complete", "abchello"},
        {"the second legacy frame cut in its header", hello + world.substr(0, 6), "truncated", "hello"},
        {"the second legacy frame cut after its magic", hello + world.substr(0, 4), "truncated", "hello"},
        {"the second legacy frame cut in its magic", hello + world.substr(0, 2), "truncated", "hello"},
        {"a current frame cut in its magic", hello + zstd("abc").substr(0, 3), "truncated", "hello"},
        {"bytes that start no frame", hello + "junk", "complete", "hello"},
        {"one byte that starts no frame", hello + "j", "complete", "hello"},
        {"no frame at all", "junk", "corrupt", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        decoded whole = decode({zs}, c.coded);
        EXPECT_STREQ(c.status, decode_status_name(whole.status));
        EXPECT_EQ(c.bytes, whole.bytes);
        EXPECT_STREQ(c.status, decode_status_name(decode({zs}, c.coded, 1).status));
        for (size_t cut = 1; cut < c.coded.size(); cut++) {
            SCOPED_TRACE(cut);
            decoded pieces = decode_in_two({zs}, c.coded, cut);
            EXPECT_STREQ(c.status, decode_status_name(pieces.status));
            EXPECT_EQ(c.bytes, pieces.bytes);
        }
    }
}

TEST(body_decoder_test, a_sink_that_fails_stops_decoding) {
    body_decoder decoder({gz}, 1 << 30, [](const uint8_t *, size_t) { return false; });
    std::string coded = gzip(sample_text(1000));
    EXPECT_FALSE(decoder.feed(byte_view{reinterpret_cast<const uint8_t *>(coded.data()), coded.size()}));
    EXPECT_EQ(decode_status::sink_failed, decoder.finish());
}

}  // namespace
