#include "base/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string md5_hex(const std::string &message) {
    return md5_generator::hash_buf(reinterpret_cast<const uint8_t *>(message.data()), message.size()).hexdigest();
}

// Feeds message through the context functions in pieces of the given sizes,
// cycling through them until the message is used up.
std::string md5_hex_in_pieces(const std::string &message, const std::vector<size_t> &pieces) {
    context_md5_t ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    for (size_t i = 0; pos < message.size(); i++) {
        size_t len = std::min(pieces[i % pieces.size()], message.size() - pos);
        MD5Update(&ctx, reinterpret_cast<const unsigned char *>(message.data()) + pos, len);
        pos += len;
    }
    md5_t result;
    MD5Final(result.digest, &ctx);
    return result.hexdigest();
}

std::string patterned_message(size_t len) {
    std::string message(len, '\0');
    for (size_t i = 0; i < len; i++) message[i] = char((i * 7 + 3) & 0xff);
    return message;
}

std::string repeat(const std::string &piece, int times) {
    std::string text;
    for (int i = 0; i < times; i++) text += piece;
    return text;
}

struct known_digest {
    std::string message;
    const char *hex;
};

// RFC 1321, appendix A.5.
TEST(md5, rfc1321_test_suite) {
    const known_digest suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const known_digest &c : suite) EXPECT_EQ(md5_hex(c.message), c.hex) << '"' << c.message << '"';
}

// Up to 55 bytes in the last block the padding fits behind them; from 56 on
// the length needs a block of its own.
TEST(md5, padding_boundaries) {
    const struct {
        size_t len;
        const char *hex;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto &c : cases) {
        std::string message(c.len, 'a');
        EXPECT_EQ(md5_hex(message), c.hex) << c.len << " bytes";
        EXPECT_EQ(md5_hex_in_pieces(message, {1}), c.hex) << c.len << " bytes, bytewise";
    }
}

TEST(md5, any_split_gives_the_same_digest) {
    const std::string message = patterned_message(1000);
    const char *whole = "10046f077f2082ac19676b8079f1cb1a";
    ASSERT_EQ(md5_hex(message), whole);
    const std::vector<std::vector<size_t>> splits = {
        {1}, {63}, {64}, {65}, {1, 63}, {63, 1, 64}, {65, 2, 0, 127}, {200, 0, 3}, {999, 1},
    };
    for (const auto &pieces : splits) {
        std::string label;
        for (size_t p : pieces) label += std::to_string(p) + " ";
        EXPECT_EQ(md5_hex_in_pieces(message, pieces), whole) << "pieces " << label;
    }
}

TEST(md5, zero_length_updates_leave_the_empty_digest) {
    context_md5_t ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, nullptr, 0);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>("x"), 0);
    md5_t result;
    MD5Final(result.digest, &ctx);
    EXPECT_EQ(result.hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

// A flow's digest so far is taken from a copy of its running context; the
// copy and the original must then go on apart.
TEST(md5, a_copied_context_goes_on_apart_from_its_original) {
    const std::string head = patterned_message(100), tail = patterned_message(37);
    context_md5_t original;
    MD5Init(&original);
    MD5Update(&original, reinterpret_cast<const unsigned char *>(head.data()), head.size());
    context_md5_t copy(original);
    MD5Update(&original, reinterpret_cast<const unsigned char *>(tail.data()), tail.size());
    md5_t of_copy, of_original;
    MD5Final(of_copy.digest, &copy);
    MD5Final(of_original.digest, &original);
    EXPECT_EQ(of_copy.hexdigest(), md5_hex(head));
    EXPECT_EQ(of_original.hexdigest(), md5_hex(head + tail));
    EXPECT_FALSE(copy.failed());
}

// A context is reusable after MD5Final.
TEST(md5, context_restarted_after_final) {
    context_md5_t ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>("junk"), 4);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
    md5_t result;
    MD5Final(result.digest, &ctx);
    EXPECT_EQ(result.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(md5, makehex_stops_at_the_buffer_size) {
    uint8_t bin[16];
    for (int i = 0; i < 16; i++) bin[i] = uint8_t(0xa0 + i * 3);
    const std::string all = "a0a3a6a9acafb2b5b8bbbec1c4c7cacd";
    const struct {
        size_t bufsize;
        size_t digits;  // digits written before the NUL; npos: nothing written at all
    } cases[] = {{33, 32},
                 {40, 32},
                 {32, 30},
                 {4, 2},
                 {3, 2},
                 {2, std::string::npos},
                 {1, std::string::npos},
                 {0, std::string::npos}};
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(md5_t::makehex(buf, c.bufsize, bin, sizeof(bin)), buf);
        if (c.digits == std::string::npos) {
            EXPECT_EQ(buf[0], '#') << "bufsize " << c.bufsize;
            continue;
        }
        EXPECT_EQ(std::string(buf), all.substr(0, c.digits)) << "bufsize " << c.bufsize;
        EXPECT_EQ(buf[c.digits + 1], '#') << "bufsize " << c.bufsize;
    }
}

TEST(md5, hexdigest_is_32_lower_case_digits) {
    md5_t all_ff;
    memset(all_ff.digest, 0xff, sizeof(all_ff.digest));
    md5_t mixed;
    for (size_t i = 0; i < md5_t::SIZE; i++) mixed.digest[i] = uint8_t(i * 0x11 + 0x0a);
    for (const md5_t *d : {&all_ff, &mixed}) {
        std::string hex = d->hexdigest();
        ASSERT_EQ(hex.size(), 32u);
        for (char ch : hex) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << hex;
    }
    EXPECT_EQ(all_ff.hexdigest(), std::string(32, 'f'));
    char buf[33];
    EXPECT_STREQ(mixed.hexdigest(buf, sizeof(buf)), mixed.hexdigest().c_str());
}

TEST(md5, generator_fed_in_pieces_matches_hash_buf) {
    const std::string message = patterned_message(300);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(message.data());
    md5_generator generator;
    generator.update(data, 10);
    generator.update(data + 10, 0);
    generator.update(data + 10, 290);
    md5_t pieces = generator.final();
    md5_t whole = md5_generator::hash_buf(data, message.size());
    EXPECT_TRUE(pieces == whole);
    EXPECT_FALSE(pieces < whole);
    EXPECT_TRUE(generator.finalized);
}

#ifndef NDEBUG
TEST(md5_death, generator_refuses_use_after_final) {
    md5_generator generator;
    generator.final();
    EXPECT_DEATH(generator.final(), "!finalized");
    EXPECT_DEATH(generator.update(reinterpret_cast<const uint8_t *>("a"), 1), "!finalized");
}
#endif

}  // namespace
