// The arena's room: every piece its own and never moved, whatever the
// sizes asked, a move of the arena included.
#include "base/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct kept_text {
    const char *at;
    std::string text;
};

// Copies text into the arena and remembers where.
kept_text keep(byte_arena &arena, const std::string &text) {
    char *at = arena.room(text.size());
    memcpy(at, text.data(), text.size());
    return kept_text{at, text};
}

void expect_all_kept(const std::vector<kept_text> &kept) {
    for (size_t i = 0; i < kept.size(); i++)
        ASSERT_EQ(kept[i].text, std::string(kept[i].at, kept[i].text.size())) << "piece " << i;
}

TEST(byte_arena, pieces_of_every_size_stay_where_they_were_put) {
    byte_arena arena(1000);
    std::vector<kept_text> kept;
    size_t total = 0;
    // Pieces that fill a block exactly, cross its end, are larger than a
    // block, and are empty, in many blocks.
    const size_t sizes[] = {1, 999, 500, 501, 1000, 3000, 0, 7, 1001, 0, 250};
    for (int round = 0; round < 50; round++)
        for (size_t size : sizes) {
            kept.push_back(keep(arena, std::string(size, char('A' + kept.size() % 26))));
            total += size;
        }
    expect_all_kept(kept);
    EXPECT_EQ(total, arena.bytes());
}

TEST(byte_arena, pieces_never_overlap) {
    byte_arena arena(64);
    std::vector<std::pair<const char *, size_t>> pieces;
    for (size_t size = 1; size < 200; size += 13) pieces.emplace_back(arena.room(size), size);
    for (size_t i = 0; i < pieces.size(); i++)
        for (size_t j = i + 1; j < pieces.size(); j++) {
            const bool apart = pieces[i].first + pieces[i].second <= pieces[j].first ||
                               pieces[j].first + pieces[j].second <= pieces[i].first;
            EXPECT_TRUE(apart) << i << " and " << j;
        }
}

TEST(byte_arena, a_moved_arena_keeps_its_pieces_and_goes_on) {
    byte_arena first;
    std::vector<kept_text> kept;
    for (int i = 0; i < 1000; i++) kept.push_back(keep(first, "text " + std::to_string(i) + std::string(500, 'x')));
    byte_arena second(std::move(first));
    expect_all_kept(kept);
    byte_arena third;
    std::swap(second, third);
    kept.push_back(keep(third, "after the move"));
    expect_all_kept(kept);
    EXPECT_EQ(third.bytes(), [&] {
        size_t total = 0;
        for (const kept_text &k : kept) total += k.text.size();
        return total;
    }());
}

TEST(byte_arena, nothing_asked_of_a_new_arena) {
    byte_arena arena;
    EXPECT_EQ(0u, arena.bytes());
    arena.room(0);
    EXPECT_EQ(0u, arena.bytes());
    char *at = arena.room(1);
    ASSERT_NE(nullptr, at);
    *at = 'x';
    EXPECT_EQ(1u, arena.bytes());
}

}  // namespace
