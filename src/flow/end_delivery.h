// The parts of a flow's record that a writer thread makes at the flow's
// end, carried back to the reading thread, which hands them to the reports
// in the order of the ends: the reports stay the same whichever thread
// made a record, and a flow of a million messages holds only a few of
// them on the way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class end_delivery {
public:
    // Parts that may wait at once; the writer waits for the reading thread
    // beyond that.
    static constexpr size_t most_waiting_parts = 64;

    // Writer thread: part is to run on the reading thread, after the parts
    // posted before it.
    void post(std::function<void()> part);
    // Writer thread: no part comes after these.
    void close();
    // Reading thread: runs the parts that wait, in order; true once the
    // delivery is closed and every part has run.
    bool deliver_waiting();
    // Reading thread: returns once a part waits or the delivery is closed.
    void wait_for_parts();

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> parts;  // posted, not yet run
    bool closed = false;
};
