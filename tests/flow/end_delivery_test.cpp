// The parts of a record made on a writer thread reach the reading thread
// in the order they were made, no more than a bounded number wait at a
// time, and the delivery is done only once closed with every part run.
#include "flow/end_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(end_delivery, parts_run_on_the_caller_in_the_order_posted) {
    end_delivery delivery;
    const int part_count = 1000;  // many times what may wait at once
    std::vector<int> ran;
    std::atomic<int> posted{0};
    std::thread writer([&] {
        for (int i = 0; i < part_count; i++) {
            delivery.post([&ran, i] { ran.push_back(i); });
            posted.store(i + 1);
        }
        delivery.close();
    });
    while (!delivery.deliver_waiting()) {
        // The writer never runs ahead by more than the bound.
        EXPECT_LE(int64_t(posted.load()) - int64_t(ran.size()), int64_t(end_delivery::most_waiting_parts));
        delivery.wait_for_parts();
    }
    writer.join();
    ASSERT_EQ(ran.size(), size_t(part_count));
    for (int i = 0; i < part_count; i++) EXPECT_EQ(ran[size_t(i)], i);
    EXPECT_TRUE(delivery.deliver_waiting());  // and stays done
}

TEST(end_delivery, not_done_before_it_is_closed) {
    end_delivery delivery;
    bool ran = false;
    delivery.post([&ran] { ran = true; });
    EXPECT_FALSE(delivery.deliver_waiting());
    EXPECT_TRUE(ran);
    delivery.close();
    EXPECT_TRUE(delivery.deliver_waiting());
}

// Behind the first end, others go on within a budget they share; the
// first keeps its own few parts whatever the others hold, so it never
// waits for them.
TEST(end_delivery, ends_behind_the_first_run_ahead_within_a_shared_budget) {
    delivery_budget budget(100);
    end_delivery first(&budget), later(&budget);
    int ran = 0;
    std::thread writer([&] {
        for (size_t i = 0; i < budget.most_parts; i++) later.post([&ran] { ran++; });
    });
    writer.join();  // all of it fits in the budget
    EXPECT_EQ(budget.parts.load(), budget.most_parts);
    EXPECT_FALSE(first.deliver_waiting());  // the first in line from now on
    std::thread first_writer([&] {
        for (size_t i = 0; i < 3 * end_delivery::most_waiting_parts; i++) first.post([&ran] { ran++; });
        first.close();
    });
    while (!first.deliver_waiting()) first.wait_for_parts();
    first_writer.join();
    EXPECT_EQ(ran, int(3 * end_delivery::most_waiting_parts));
    EXPECT_FALSE(later.deliver_waiting());
    EXPECT_EQ(budget.parts.load(), 0u);
    EXPECT_EQ(ran, int(3 * end_delivery::most_waiting_parts + budget.most_parts));
}

}  // namespace
