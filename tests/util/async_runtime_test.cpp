#include "util/async_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::util {
namespace {

TEST(AsyncRuntime, ThrowingTaskEndsAloneAndRunOnReturnsResults) {
    AsyncRuntime runtime(2);
    runtime.post([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(runtime.run_on([] { return 41 + 1; }), 42);
    EXPECT_THROW(runtime.run_on([]() -> int { throw std::logic_error("bad"); }), std::logic_error);
    // From a task, run_on runs inline instead of waiting on the queue.
    EXPECT_TRUE(runtime.run_on([&] { return runtime.run_on([&] { return runtime.on_runtime_thread(); }); }));
    EXPECT_FALSE(runtime.on_runtime_thread());
}

TEST(AsyncRuntime, StrandKeepsOrderAndTimersCanBeCancelled) {
    AsyncRuntime runtime(4);
    auto strand = runtime.make_strand();
    std::vector<int> order;  // touched only by the strand's tasks
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        runtime.post(strand, [&order, i] { order.push_back(i); });
    }
    runtime.post(strand, [&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(order.size(), 100U);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }

    std::atomic<int> fired{0};
    std::promise<void> timer_done;
    auto kept = runtime.after(std::chrono::milliseconds(10), [&] {
        ++fired;
        timer_done.set_value();
    });
    auto cancelled = runtime.after(std::chrono::milliseconds(5), [&] { fired += 100; });
    cancelled->cancel();
    timer_done.get_future().wait();
    runtime.stop();
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace orvane::util
