/*
 * Checks that StrandMainQueue runs posted tasks in the order they were posted, and that a delayed
 * task cancelled before its time never runs.
 */
#include "core/Runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(StrandMainQueue, RunsTasksInOrderAndCancelledDelayedTasksNever) {
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  bool finished = false;
  auto cancelled = main.postAfter(20ms, [&] {
    std::lock_guard l(m);
    order.push_back(-1);
  });
  cancelled->cancel();
  for (int i = 0; i < 100; ++i)
    main.post([&, i] {
      std::lock_guard l(m);
      order.push_back(i);
    });
  // Fires at 60 ms, after the cancelled task's 20 ms, so had cancel() failed the -1 would already
  // be in order; instead it must hold exactly the 100 posted values.
  main.postAfter(60ms, [&] {
    std::lock_guard l(m);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return finished; }));
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace lumora
