#include "base/resource_use.h"

#include <sys/resource.h>

bool read_resource_use(const struct timeval &since, resource_use *use) {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    struct timeval now, elapsed;
    gettimeofday(&now, nullptr);
    timersub(&now, &since, &elapsed);
    if (elapsed.tv_sec < 0) elapsed = timeval{};
    use->user_cpu = usage.ru_utime;
    use->system_cpu = usage.ru_stime;
    use->wall_clock = elapsed;
    use->max_resident_kib = usage.ru_maxrss;
    use->blocks_read = usage.ru_inblock;
    use->blocks_written = usage.ru_oublock;
    return true;
}
