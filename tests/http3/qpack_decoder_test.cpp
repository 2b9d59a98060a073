#include "http3/qpack_decoder.h"

#include <gtest/gtest.h>

#include "h3_test_streams.h"

namespace {

TEST(qpack_prefixed_integer, prefixes_continuations_and_bounds) {
    uint64_t value = 0;
    size_t bytes = 0;
    // RFC 7541 appendix C.1: 10 and 1337 with a 5-bit prefix, 42 with 8.
    ASSERT_TRUE(read_prefixed_integer(view_of("\x0a"), 0, 5, &value, &bytes));
    EXPECT_EQ(value, 10u);
    ASSERT_TRUE(read_prefixed_integer(view_of("\x1f\x9a\x0a"), 0, 5, &value, &bytes));
    EXPECT_EQ(value, 1337u);
    EXPECT_EQ(bytes, 3u);
    ASSERT_TRUE(read_prefixed_integer(view_of("\x2a"), 0, 8, &value, &bytes));
    EXPECT_EQ(value, 42u);
    // The bits above the prefix belong to the instruction.
    ASSERT_TRUE(read_prefixed_integer(view_of("\xe5"), 0, 6, &value, &bytes));
    EXPECT_EQ(value, 0x25u);
    EXPECT_FALSE(read_prefixed_integer(view_of("\x1f\x9a"), 0, 5, &value, &bytes));
    EXPECT_FALSE(read_prefixed_integer(view_of("\xff" + std::string(10, '\xff') + "\x01"), 0, 8, &value, &bytes));
}

struct insert_count_case {
    uint64_t encoded, max_entries, total_inserts;
    bool valid;
    uint64_t required;
};

// RFC 9204 section 4.5.1.1, with MaxEntries 16 (a full range of 32).
TEST(qpack_required_insert_count, wraps_within_the_full_range) {
    const insert_count_case cases[] = {
        {0, 16, 0, true, 0},     // no dynamic entry
        {3, 16, 0, true, 2},     // blocked: two inserts still to come
        {4, 16, 34, true, 35},   // past one wrap
        {32, 16, 40, true, 31},  // below the inserts made
        {1, 16, 0, false, 0},    // stands for 32, past what may be ahead
        {32, 16, 0, false, 0},   // 31, more than MaxEntries ahead
        {33, 16, 0, false, 0},   // above the full range
        {5, 0, 0, false, 0},     // no table at all
    };
    for (const insert_count_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.encoded << " at " << c.total_inserts);
        uint64_t required = 99;
        ASSERT_EQ(required_insert_count(c.encoded, c.max_entries, c.total_inserts, &required), c.valid);
        if (c.valid) {
            EXPECT_EQ(required, c.required);
        }
    }
}

// A table of 4096 bytes (128 entries) holding one entry per request, each
// section naming the entry its own request inserted.
class qpack_decoder_test : public ::testing::Test {
protected:
    const size_t table_bytes = 4096;
    const uint64_t max_entries = 128;
    const std::string instructions = qpack_set_capacity(4096) + qpack_insert("x-trace", "one") +
                                     qpack_insert("x-trace", "two") + qpack_insert("x-trace", "three");
    const size_t before_second_insert = (qpack_set_capacity(4096) + qpack_insert("x-trace", "one")).size();
    std::string section(uint64_t inserts) {
        return qpack_prefix(inserts, max_entries) + qpack_static(17) + qpack_dynamic(0);  // :method GET, x-trace
    }
};

TEST_F(qpack_decoder_test, sections_decode_against_the_table_as_it_was_made) {
    qpack_decoder decoder(table_bytes);
    ASSERT_TRUE(decoder.ready());
    decoder.set_encoder_stream(view_of(instructions), instructions.size());
    const char *values[] = {"one", "two", "three"};
    for (uint64_t inserts = 1; inserts <= 3; ++inserts) {
        SCOPED_TRACE(inserts);
        h3_field_list fields;
        ASSERT_EQ(decoder.decode(int64_t(inserts * 4), view_of(section(inserts)), &fields), qpack_outcome::decoded);
        ASSERT_EQ(fields.fields.size(), 2u);
        EXPECT_EQ(fields.fields[0].name, ":method");
        EXPECT_EQ(fields.fields[0].value, "GET");
        EXPECT_EQ(fields.fields[1].value, values[inserts - 1]);
        // The stream is read only as far as the section needs.
        EXPECT_EQ(decoder.insert_count(), inserts);
    }
    EXPECT_EQ(decoder.encoder_bytes_read(), instructions.size());
}

// The lost encoder-stream bytes are named, whether a hole or the capture's
// end; a section of static entries and literals still decodes.
TEST_F(qpack_decoder_test, a_loss_in_the_encoder_stream_is_named) {
    struct {
        const char *what;
        size_t len;
        qpack_outcome second;
    } cases[] = {
        {"a hole after the first insert", instructions.size(), qpack_outcome::encoder_stream_lost},
        {"the capture ends there", before_second_insert, qpack_outcome::encoder_stream_ended},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string captured = instructions.substr(0, c.len);
        qpack_decoder decoder(table_bytes);
        decoder.set_encoder_stream(view_of(captured), before_second_insert);
        h3_field_list fields;
        EXPECT_EQ(decoder.decode(0, view_of(section(1)), &fields), qpack_outcome::decoded);
        EXPECT_EQ(decoder.decode(4, view_of(section(2)), &fields), c.second);
        EXPECT_EQ(decoder.decode(8, view_of(section(3)), &fields), c.second);
        h3_field_list literal;
        EXPECT_EQ(decoder.decode(12, view_of(qpack_prefix(0, max_entries) + qpack_literal("x-late", "yes")), &literal),
                  qpack_outcome::decoded);
        ASSERT_EQ(literal.fields.size(), 1u);
        EXPECT_EQ(literal.fields[0].value, "yes");
    }
}

TEST_F(qpack_decoder_test, invalid_bytes_and_tables_larger_than_announced_are_named) {
    h3_field_list fields;
    qpack_decoder too_small(64);
    too_small.set_encoder_stream(view_of(instructions), instructions.size());
    EXPECT_EQ(too_small.decode(0, view_of(section(1)), &fields), qpack_outcome::encoder_stream_invalid);
    EXPECT_NE(too_small.failure(), nullptr);
    qpack_decoder decoder(table_bytes);
    decoder.set_encoder_stream(view_of(instructions), instructions.size());
    // An entry above Base, a section cut short, an empty one.
    EXPECT_EQ(decoder.decode(0, view_of(qpack_prefix(1, max_entries) + qpack_dynamic(5)), &fields),
              qpack_outcome::section_invalid);
    const std::string literal = qpack_prefix(0, max_entries) + qpack_literal("x-cut", "value");
    EXPECT_EQ(decoder.decode(4, view_of(literal.substr(0, literal.size() - 2)), &fields),
              qpack_outcome::section_invalid);
    EXPECT_EQ(decoder.decode(8, view_of(""), &fields), qpack_outcome::section_invalid);
    // None of these spoils the table for the sections after them.
    h3_field_list later;
    EXPECT_EQ(decoder.decode(16, view_of(section(2)), &later), qpack_outcome::decoded);
    ASSERT_EQ(later.fields.size(), 2u);
    EXPECT_EQ(later.fields[1].value, "two");
    // A field the library will not decode.
    EXPECT_EQ(
        decoder.decode(12, view_of(qpack_prefix(0, max_entries) + qpack_literal("x-big", std::string(100 << 10, 'v'))),
                       &fields),
        qpack_outcome::section_too_large);
}

TEST(qpack_field_list, names_and_values_past_the_bound_are_not_kept) {
    test_qpack_encoder encoder(0);
    const std::string big(60 << 10, 'v');
    const std::string section =
        encoder.encode(0, {{":status", "200"}, {"a", big}, {"b", big}, {"c", big}, {"d", big}, {"e", big}});
    qpack_decoder decoder(0);
    h3_field_list fields;
    ASSERT_EQ(decoder.decode(0, view_of(section), &fields), qpack_outcome::decoded);
    EXPECT_TRUE(fields.capped);
    EXPECT_EQ(fields.fields.size(), 5u);
    EXPECT_LE(fields.kept_bytes, qpack_max_kept_section_bytes);
}

}  // namespace
