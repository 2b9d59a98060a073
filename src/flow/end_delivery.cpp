#include "flow/end_delivery.h"

#include <chrono>

namespace {

// A writer waiting for room in the shared budget is not told when another
// delivery gives some back: it looks again after this long.
const auto shared_room_poll = std::chrono::milliseconds(1);

}  // namespace

end_delivery::~end_delivery() {
    if (shared) shared->parts.fetch_sub(shared_parts);
}

bool end_delivery::take_room() {
    if ((first || !shared) && parts.size() < most_waiting_parts) return true;
    if (!shared) return false;
    size_t used = shared->parts.load();
    while (used < shared->most_parts) {
        if (shared->parts.compare_exchange_weak(used, used + 1)) {
            shared_parts++;
            return true;
        }
    }
    return false;
}

void end_delivery::post(std::function<void()> part) {
    std::unique_lock<std::mutex> guard(lock);
    while (!take_room()) changed.wait_for(guard, shared_room_poll);
    parts.push_back(std::move(part));
    changed.notify_all();
}

void end_delivery::close() {
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    changed.notify_all();
}

// The parts run outside the lock, so that the writer can post the next
// ones meanwhile.
bool end_delivery::deliver_waiting() {
    for (;;) {
        std::deque<std::function<void()>> taken;
        bool was_closed;
        {
            std::lock_guard<std::mutex> guard(lock);
            first = true;
            taken.swap(parts);
            was_closed = closed;
            if (shared) shared->parts.fetch_sub(shared_parts);
            shared_parts = 0;
            changed.notify_all();
        }
        if (taken.empty()) return was_closed;
        for (std::function<void()> &part : taken) part();
    }
}

void end_delivery::wait_for_parts() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return closed || !parts.empty(); });
}
