// Making a stretch's pages ahead: the pages become resident (where the
// kernel can), what they held is kept, and a growing vector's stretches are
// made only at their starts and within its room.
#include "base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

const size_t page_bytes = size_t(sysconf(_SC_PAGESIZE));

// Fresh anonymous pages, none of them touched yet.
struct fresh_pages {
    explicit fresh_pages(size_t count) : bytes(count * page_bytes) {
        start = static_cast<char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~fresh_pages() { munmap(start, bytes); }
    // Which of the pages are resident.
    std::vector<bool> resident() const {
        std::vector<unsigned char> in_core(bytes / page_bytes);
        if (mincore(start, bytes, in_core.data()) != 0) return {};
        std::vector<bool> out;
        for (unsigned char page : in_core) out.push_back(page & 1);
        return out;
    }
    size_t bytes;
    char *start;
};

TEST(prefault, makes_the_whole_pages_of_the_range_only) {
    fresh_pages pages(8);
    ASSERT_NE(MAP_FAILED, static_cast<void *>(pages.start));
    // From the middle of page 1 to the middle of page 6: pages 2 to 5 are whole.
    if (!prefault(pages.start + page_bytes + 100, 5 * page_bytes)) GTEST_SKIP() << "the kernel cannot prefault";
    const std::vector<bool> expected = {false, false, true, true, true, true, false, false};
    EXPECT_EQ(expected, pages.resident());
}

TEST(prefault, keeps_what_the_pages_hold) {
    fresh_pages pages(4);
    ASSERT_NE(MAP_FAILED, static_cast<void *>(pages.start));
    for (size_t i = 0; i < pages.bytes; i += 1000) pages.start[i] = char('a' + i % 26);
    prefault(pages.start, pages.bytes);
    for (size_t i = 0; i < pages.bytes; i++) ASSERT_EQ(i % 1000 ? 0 : char('a' + i % 26), pages.start[i]) << i;
}

TEST(prefault, a_range_without_a_whole_page_makes_none) {
    fresh_pages pages(2);
    ASSERT_NE(MAP_FAILED, static_cast<void *>(pages.start));
    EXPECT_FALSE(prefault(pages.start + 1, page_bytes - 1));
    EXPECT_FALSE(prefault(pages.start + page_bytes / 2, page_bytes));
    EXPECT_FALSE(prefault(pages.start, 0));
    EXPECT_FALSE(prefault(nullptr, 0));
    EXPECT_EQ(std::vector<bool>({false, false}), pages.resident());
}

TEST(prefault_after, a_vector_filled_to_its_room_keeps_every_item) {
    struct item {
        uint64_t number;
        char padding[120];
    };
    std::vector<item> items;
    const size_t room = 10 * prefault_stretch_bytes / sizeof(item) + 7;  // a last stretch cut by the room
    items.reserve(room);
    for (uint64_t i = 0; i < room; i++) {
        prefault_after(items);
        items.push_back(item{i, {}});
    }
    prefault_after(items);  // at the end of its room: nothing past it
    ASSERT_EQ(room, items.size());
    for (uint64_t i = 0; i < room; i++) ASSERT_EQ(i, items[i].number);
}

TEST(prefault_after, items_larger_than_a_stretch_and_an_empty_vector) {
    struct large {
        char bytes[prefault_stretch_bytes + 1];
    };
    std::vector<large> items;
    prefault_after(items);  // no room at all
    items.reserve(3);
    for (int i = 0; i < 3; i++) {
        prefault_after(items);
        items.emplace_back();
        items.back().bytes[prefault_stretch_bytes] = char(i);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(char(i), items[size_t(i)].bytes[prefault_stretch_bytes]);
}

}  // namespace
