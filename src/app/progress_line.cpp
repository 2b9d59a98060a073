// The display writes straight to the descriptor, one write per refresh,
// so nothing of it sits in a stdio buffer when a diagnostic follows.
#include "app/progress_line.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr double seconds_before_first_draw = 1.0;
constexpr double seconds_between_draws = 0.25;
const char *const erase_to_line_end = "\033[K";

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// "512 B", "3.4 MiB", "1.2 GiB".
std::string bytes_text(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    unsigned unit = 0;
    while (bytes >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration_text(double seconds) {
    unsigned long long whole = (unsigned long long)(seconds + 0.5);
    char text[32];
    snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

}  // namespace

std::string progress_text(const progress_counts &counts, double elapsed_seconds) {
    std::string text = bytes_text(double(counts.bytes_read));
    if (counts.bytes_total > 0) {
        uint64_t read = counts.bytes_read < counts.bytes_total ? counts.bytes_read : counts.bytes_total;
        char share[64];
        snprintf(share, sizeof(share), " (%u%%", unsigned(read * 100 / counts.bytes_total));
        text += " of " + bytes_text(double(counts.bytes_total)) + share;
        if (read > 0 && elapsed_seconds > 0)
            text += ", " + duration_text(elapsed_seconds * double(counts.bytes_total - read) / double(read)) + " left";
        text += ")";
    } else {
        text += " read";
        if (elapsed_seconds > 0) text += " (" + bytes_text(double(counts.bytes_read) / elapsed_seconds) + "/s)";
    }
    char rest[160];
    snprintf(rest, sizeof(rest), ", %llu packets, %llu flows open, %llu files", (unsigned long long)counts.packets,
             (unsigned long long)counts.open_flows, (unsigned long long)counts.files_written);
    return text + rest;
}

progress_line::progress_line(int fd_, bool wanted) : fd(fd_), enabled(wanted && isatty(fd_)) {
    if (!enabled) return;
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width_chars = size.ws_col;
    start_seconds = monotonic_seconds();
}

bool progress_line::due() {
    if (!enabled) return false;
    double now = monotonic_seconds();
    if (now - start_seconds < seconds_before_first_draw) return false;
    if (shown && now - last_draw_seconds < seconds_between_draws) return false;
    last_draw_seconds = now;
    return true;
}

void progress_line::draw(const progress_counts &counts) {
    if (!enabled) return;
    std::string text = progress_text(counts, last_draw_seconds - start_seconds);
    // One column spare: writing the last column moves some terminals on.
    if (text.size() >= width_chars) text.resize(width_chars > 1 ? width_chars - 1 : 0);
    std::string line = "\r" + text + erase_to_line_end;
    if (write(fd, line.data(), line.size()) < 0) enabled = false;
    shown = true;
}

void progress_line::erase() {
    if (!shown) return;
    std::string line = std::string("\r") + erase_to_line_end;
    if (write(fd, line.data(), line.size()) < 0) enabled = false;
    shown = false;
}
