#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

bool prefault(const void *start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page_bytes = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (uintptr_t(start) + page_bytes - 1) & ~(page_bytes - 1);
    const uintptr_t end = (uintptr_t(start) + bytes) & ~(page_bytes - 1);
    return end > first && madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)start, (void)bytes;
    return false;
#endif
}
