#include "http/range_joins.h"

#include <gtest/gtest.h>

#include <fstream>

#include "output/file_ring.h"
#include "output/output_directory.h"
#include "test_util.h"

namespace {

// The ranges of one resource as carved objects on disk.
struct pieces_fixture {
    scratch_dir dir;
    output_directory directory;
    file_ring ring{directory};
    range_joins joins;
    unsigned count = 0;
    void add(const std::string &url, uint64_t first, const std::string &bytes, uint64_t total,
             uint64_t last = UINT64_MAX) {
        object_entry piece;
        piece.name = dir.file("flow-HTTP-" + std::to_string(++count) + "-BODY");
        std::ofstream(piece.name) << bytes;
        piece.opened = true;
        piece.len = bytes.size();
        content_range range{first, last == UINT64_MAX ? first + bytes.size() - 1 : last, total};
        joins.add(url, "h", "file.bin", range, piece);
    }
};

std::string spans_text(const std::vector<byte_span> &spans) {
    std::string text;
    for (const byte_span &span : spans) text += std::to_string(span.offset) + "+" + std::to_string(span.len) + " ";
    return text;
}

}  // namespace

TEST(parse_content_range, the_one_form_a_join_can_use) {
    const struct {
        const char *text;
        bool parsed;
        uint64_t first, last, total;
    } cases[] = {
        {"bytes 0-99/1024", true, 0, 99, 1024},
        {"Bytes 512-1023/1024", true, 512, 1023, 1024},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes */1024", false, 0, 0, 0},       // a 416's: nothing sent
        {"bytes 0-99/*", false, 0, 0, 0},       // no length to join into
        {"bytes 100-99/1024", false, 0, 0, 0},  // last before first
        {"bytes 0-1024/1024", false, 0, 0, 0},  // past the length
        {"bytes 0-99/1024 ", false, 0, 0, 0},
        {"items 0-9/10", false, 0, 0, 0},
        {"bytes 0-99/99999999999999999999999", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        content_range range;
        ASSERT_EQ(parse_content_range(c.text, &range), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ((std::vector<uint64_t>{range.first, range.last, range.total}),
                      (std::vector<uint64_t>{c.first, c.last, c.total}))
                << c.text;
        }
    }
}

TEST(range_joins, ranges_that_cover_the_file_are_joined_in_order_whatever_their_order) {
    pieces_fixture f;
    f.add("http://h/f", 6, "ghij", 10);
    f.add("http://h/f", 0, "abcdef", 10);
    f.add("http://h/g", 0, "other resource", 20);
    f.add("http://h/f", 4, "efgh", 10);  // overlapping, the same bytes
    const std::vector<range_join> outcomes = f.joins.join(f.ring, false);
    ASSERT_EQ(outcomes.size(), 2u);
    const range_join &whole = outcomes[0];
    EXPECT_TRUE(whole.joined);
    EXPECT_EQ(whole.pieces, 3u);
    EXPECT_EQ(whole.conflicting_bytes, 0u);
    EXPECT_EQ(whole.entry.name, f.dir.file("flow-HTTP-2-BODY-JOINED"));  // after the first piece
    EXPECT_EQ(read_file(whole.entry.name), "abcdefghij");
    EXPECT_EQ(whole.entry.len, 10u);
    EXPECT_TRUE(whole.missing.empty());
    const range_join &part = outcomes[1];
    EXPECT_FALSE(part.joined);
    EXPECT_EQ(spans_text(part.missing), "14+6 ");
    EXPECT_FALSE(part.entry.opened);  // nothing is written of a file not covered
}

TEST(range_joins, gaps_a_cut_body_and_differing_bytes_are_said) {
    pieces_fixture f;
    f.add("http://h/f", 0, "abc", 100);
    f.add("http://h/f", 50, "xyz", 100, 59);  // claims ten bytes, the flow held three
    f.add("http://h/f", 97, "XYZ", 100);
    EXPECT_EQ(spans_text(f.joins.join(f.ring, false)[0].missing), "3+47 53+44 ");

    pieces_fixture changed;
    changed.add("http://h/f", 0, "abcdef", 8);
    changed.add("http://h/f", 4, "EFgh", 8);  // the resource changed between the requests
    const range_join join = changed.joins.join(changed.ring, false)[0];
    EXPECT_TRUE(join.joined);
    EXPECT_EQ(join.conflicting_bytes, 2u);
    EXPECT_EQ(read_file(join.entry.name), "abcdefgh");  // the first piece's bytes kept
}
