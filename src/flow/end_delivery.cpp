#include "flow/end_delivery.h"

void end_delivery::post(std::function<void()> part) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return parts.size() < most_waiting_parts; });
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
            taken.swap(parts);
            was_closed = closed;
            if (!taken.empty()) changed.notify_all();
        }
        if (taken.empty()) return was_closed;
        for (std::function<void()> &part : taken) part();
    }
}

void end_delivery::wait_for_parts() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return closed || !parts.empty(); });
}
