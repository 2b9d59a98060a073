// Counts by name for a handful of names that are the program's own
// literals: a name is found by its pointer, nearly always at the first or
// second place, and by its text where another copy of it was counted.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

class name_counts {
public:
    struct entry {
        const char *name;  // the first one counted by its text; it outlives the counts
        uint64_t count;
    };
    void count(const char *name) {
        for (entry &known : counted)
            if (known.name == name || strcmp(known.name, name) == 0) {
                known.count++;
                return;
            }
        counted.push_back(entry{name, 1});
    }
    uint64_t of(const char *name) const {
        for (const entry &known : counted)
            if (strcmp(known.name, name) == 0) return known.count;
        return 0;
    }
    // In the order each name was first counted.
    const std::vector<entry> &entries() const { return counted; }

private:
    std::vector<entry> counted;
};
