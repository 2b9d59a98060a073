// A table filled item by item would cost its thread a page fault for each
// 4 KiB it reaches; the kernel makes the whole pages of a stretch at once
// instead (MADV_POPULATE_WRITE, Linux 5.14 on; elsewhere the pages are
// faulted in as they are reached, as before).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The stretch a table's room is made in ahead of its items.
constexpr size_t prefault_stretch_bytes = 64 << 10;

// Makes the whole pages within bytes from start, keeping what they hold;
// false where the kernel made none (an older kernel, no whole page in the
// range), which costs only the faults it would have cost anyway.
bool prefault(const void *start, size_t bytes);

// For a vector whose room was reserved once and that grows one item at a
// time: each time its items reach the start of a stretch, the stretch after
// the last item (within the room reserved) is made.
template <typename item_type>
void prefault_after(const std::vector<item_type> &items) {
    constexpr size_t items_per_stretch = std::max<size_t>(1, prefault_stretch_bytes / sizeof(item_type));
    if (items.size() % items_per_stretch != 0) return;
    const size_t ahead = std::min(items_per_stretch, items.capacity() - items.size());
    if (ahead) prefault(items.data() + items.size(), ahead * sizeof(item_type));
}
