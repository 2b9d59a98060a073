// The inflater: the three formats, members one after another, streams cut
// or damaged, input in pieces of any size, output through a small buffer
// and a sink that stops it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zlib_inflate.h"
#include "test_util.h"

namespace {

byte_view view(const std::string &text) {
    return byte_view{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

struct inflated {
    std::string bytes;
    inflate_status status = inflate_status::more;  // of the last step
    unsigned streams_ended = 0;
};

// Inflates input fed in pieces of piece_bytes, starting a further gzip
// member after each end as long as one follows, as its callers do.
inflated inflate_all(const std::string &input, zlib_wrapper wrapper, size_t piece_bytes, size_t buffer_bytes = 65536) {
    inflated result;
    zlib_inflater inflater;
    EXPECT_TRUE(inflater.start(wrapper));
    std::vector<uint8_t> buffer(buffer_bytes);
    auto sink = [&result](const uint8_t *data, size_t len) {
        result.bytes.append(reinterpret_cast<const char *>(data), len);
        return true;
    };
    for (size_t at = 0; at < input.size();) {
        byte_view piece = view(input).from(at).first(piece_bytes);
        size_t consumed = 0;
        result.status = inflater.inflate_to(piece, buffer.data(), buffer.size(), sink, &consumed);
        at += consumed;
        if (result.status == inflate_status::corrupt) break;
        if (result.status == inflate_status::stream_end) {
            result.streams_ended++;
            bool member_follows = wrapper == zlib_wrapper::gzip && input.compare(at, 2, "\x1f\x8b") == 0;
            if (!member_follows || !inflater.start(wrapper)) break;
        } else if (consumed == 0) {
            break;
        }
    }
    return result;
}

TEST(zlib_inflate_test, streams_in_pieces_of_any_size) {
    const std::string text = sample_text(300000), second = "a second member";
    const std::string member = deflate_coded(text, 31);
    std::string corrupt = member;
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 32; i++) corrupt[i] = char(~corrupt[i]);
    const struct {
        const char *what;
        std::string input;
        zlib_wrapper wrapper;
        std::string expected;  // for a corrupt stream: a prefix of what comes out
        inflate_status status;
        unsigned streams_ended;
    } cases[] = {
        {"one gzip member", member, zlib_wrapper::gzip, text, inflate_status::stream_end, 1},
        {"several members", member + deflate_coded(second, 31), zlib_wrapper::gzip, text + second,
         inflate_status::stream_end, 2},
        {"zlib", deflate_coded(text, 15), zlib_wrapper::zlib, text, inflate_status::stream_end, 1},
        {"raw deflate", deflate_coded(text, -15), zlib_wrapper::raw, text, inflate_status::stream_end, 1},
        {"cut stream", member.substr(0, member.size() / 2), zlib_wrapper::gzip, "", inflate_status::more, 0},
        {"corrupt stream", corrupt, zlib_wrapper::gzip, text.substr(0, 65536), inflate_status::corrupt, 0},
        {"not the wrapper asked for", deflate_coded(text, 15), zlib_wrapper::gzip, "", inflate_status::corrupt, 0},
        {"empty", "", zlib_wrapper::gzip, "", inflate_status::more, 0},
        {"trailing garbage", member + "garbage", zlib_wrapper::gzip, text, inflate_status::stream_end, 1},
        {"empty member", deflate_coded("", 31), zlib_wrapper::gzip, "", inflate_status::stream_end, 1},
    };
    for (const auto &c : cases) {
        for (size_t piece_bytes : {size_t(1), size_t(7), size_t(4096), c.input.size() + 1}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece_bytes));
            inflated result = inflate_all(c.input, c.wrapper, piece_bytes);
            EXPECT_EQ(c.status, result.status);
            EXPECT_EQ(c.streams_ended, result.streams_ended);
            if (c.status == inflate_status::corrupt) {
                EXPECT_EQ(c.expected, result.bytes.substr(0, c.expected.size()));
                EXPECT_NE(text, result.bytes);
            } else if (c.what == std::string("cut stream")) {
                EXPECT_GT(result.bytes.size(), 0u);
                EXPECT_EQ(text.substr(0, result.bytes.size()), result.bytes);
            } else {
                EXPECT_EQ(c.expected, result.bytes);
            }
        }
    }
}

// zlib keeps what does not fit the buffer: the sink gets it all, however
// small the buffer and however much one input byte expands to.
TEST(zlib_inflate_test, output_beyond_the_buffer_is_not_lost) {
    const std::string zeros(1000000, '\0');
    const std::string coded = deflate_coded(zeros, 31);
    for (size_t buffer_bytes : {size_t(1), size_t(100), size_t(65536)}) {
        SCOPED_TRACE(buffer_bytes);
        inflated result = inflate_all(coded, zlib_wrapper::gzip, coded.size(), buffer_bytes);
        EXPECT_EQ(inflate_status::stream_end, result.status);
        EXPECT_EQ(zeros, result.bytes);
    }
}

TEST(zlib_inflate_test, a_sink_that_refuses_stops_it) {
    const std::string coded = deflate_coded(sample_text(500000), 31);
    zlib_inflater inflater;
    ASSERT_TRUE(inflater.start(zlib_wrapper::gzip));
    uint8_t buffer[4096];
    unsigned calls = 0;
    size_t consumed = 0;
    inflate_status status = inflater.inflate_to(
        view(coded), buffer, sizeof buffer, [&calls](const uint8_t *, size_t) { return ++calls < 3; }, &consumed);
    EXPECT_EQ(inflate_status::stopped, status);
    EXPECT_EQ(3u, calls);
    EXPECT_LT(consumed, coded.size());
}

// One step fills the caller's buffer and tells how far it went.
TEST(zlib_inflate_test, a_step_into_a_buffer) {
    const std::string text = sample_text(10000);
    const std::string coded = deflate_coded(text, 31);
    zlib_inflater inflater;
    ASSERT_TRUE(inflater.start(zlib_wrapper::gzip));
    std::string out(1000, '\0');
    size_t consumed = 0, produced = 0;
    EXPECT_EQ(inflate_status::more, inflater.inflate_into(view(coded), reinterpret_cast<uint8_t *>(&out[0]), out.size(),
                                                          &consumed, &produced));
    EXPECT_EQ(out.size(), produced);
    EXPECT_EQ(text.substr(0, out.size()), out);
    EXPECT_LE(consumed, coded.size());
    EXPECT_EQ(inflate_status::corrupt, [&] {
        zlib_inflater other;
        other.start(zlib_wrapper::zlib);
        return other.inflate_into(view("not zlib at all"), reinterpret_cast<uint8_t *>(&out[0]), out.size(), &consumed,
                                  &produced);
    }());
    EXPECT_STRNE("", inflater.message());
}

}  // namespace
