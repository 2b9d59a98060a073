// The parts of a flow's record that a writer thread makes at the flow's
// end, carried back to the reading thread, which hands them to the reports
// in the order of the ends: the reports stay the same whichever thread
// made a record, and a flow of a million messages holds only a few of
// them on the way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// The parts that may wait beyond each delivery's own few, summed over all
// the deliveries of a run: the ends behind the first one go on carving
// within it, without holding more than this in all.
struct delivery_budget {
    explicit delivery_budget(size_t most_parts_) : most_parts(most_parts_) {}
    const size_t most_parts;
    std::atomic<size_t> parts{0};  // waiting beyond the deliveries' own
};

class end_delivery {
public:
    // Parts that may wait at once for the first end in line, whatever the
    // others hold, so it never waits for them; an end behind it takes every
    // part from the shared budget, and its writer waits when that is spent.
    static constexpr size_t most_waiting_parts = 64;

    explicit end_delivery(delivery_budget *shared_ = nullptr) : shared(shared_) {}
    ~end_delivery();

    // Writer thread: part is to run on the reading thread, after the parts
    // posted before it.
    void post(std::function<void()> part);
    // Writer thread: no part comes after these.
    void close();
    // Reading thread: runs the parts that wait, in order; true once the
    // delivery is closed and every part has run. The reading thread calls
    // it on an end only once every end before it is delivered: the end is
    // then the first in line.
    bool deliver_waiting();
    // Reading thread: returns once a part waits or the delivery is closed.
    void wait_for_parts();

private:
    // Under lock: whether one more part may wait now, taking it from the
    // shared budget when beyond the delivery's own.
    bool take_room();

    delivery_budget *shared;  // not owned; null for none
    size_t shared_parts = 0;  // of the waiting parts, those counted in the shared budget
    bool first = false;       // every end before it is delivered
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> parts;  // posted, not yet run
    bool closed = false;
};
