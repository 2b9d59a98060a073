// The plain LZ77 decoder against Samba's own compressor
// (tools/make_lz77_vectors.py: every length form, text, random bytes), and
// hand-made streams for each way a stream can be wrong.
#include "smb/plain_lz77.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

namespace {

std::string decoded(const std::string &compressed, size_t room, lz77_outcome *outcome) {
    std::vector<uint8_t> out(room + 1);
    size_t made = 0;
    *outcome = decode_plain_lz77(byte_view{reinterpret_cast<const uint8_t *>(compressed.data()), compressed.size()},
                                 out.data(), room, &made);
    return std::string(reinterpret_cast<const char *>(out.data()), made);
}

TEST(plain_lz77, decodes_what_samba_compressed) {
    for (const char *name : {"text", "random", "runs", "empty", "one"}) {
        const std::string raw = read_file(std::string(TEST_DATA_DIR) + "/smb/lz77/" + name + ".raw");
        std::string compressed;
        ASSERT_TRUE(read_file(std::string(TEST_DATA_DIR) + "/smb/lz77/" + name + ".lz77", &compressed)) << name;
        lz77_outcome outcome;
        EXPECT_EQ(decoded(compressed, raw.size(), &outcome), raw) << name;
        EXPECT_EQ(outcome, lz77_outcome::ok) << name;
        if (raw.empty()) continue;
        decoded(compressed, raw.size() - 1, &outcome);  // one byte less room than the header said
        EXPECT_EQ(outcome, lz77_outcome::output_too_big) << name;
    }
}

TEST(plain_lz77, names_each_fault) {
    // Flags: bit 31 a literal, bit 30 a match.
    const std::string literal_then_match("\xff\xff\xff\x7f", 4);
    struct {
        const char *name;
        std::string stream;
        lz77_outcome outcome;
    } cases[] = {
        {"a flag word cut", std::string("\x00\x00", 2), lz77_outcome::truncated},
        {"a match cut", literal_then_match + "a" + std::string("\x00", 1), lz77_outcome::truncated},
        {"a match before the start", literal_then_match + "a" + std::string("\x08\x00", 2), lz77_outcome::bad_offset},
        {"a half byte missing", literal_then_match + "a" + std::string("\x07\x00", 2), lz77_outcome::truncated},
        {"a two-byte length below its form", literal_then_match + "a" + std::string("\x07\x00\x0f\xff\x01\x00", 6),
         lz77_outcome::bad_length},
        {"a match of three", literal_then_match + "a" + std::string("\x00\x00", 2), lz77_outcome::ok},
    };
    for (const auto &c : cases) {
        lz77_outcome outcome;
        std::string out = decoded(c.stream, 1 << 16, &outcome);
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (c.outcome == lz77_outcome::ok) {
            EXPECT_EQ(out, "aaaa") << c.name;
        }
    }
}

}  // namespace
