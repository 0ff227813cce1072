#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zx {
namespace {

TEST(Context, CancelsOnceAndWakesWaitersAndCallbacks) {
  Context ctx;
  std::atomic<int> calls{0};
  auto id = ctx.OnCancel([&] { ++calls; });
  auto removed = ctx.OnCancel([&] { calls += 100; });
  ctx.RemoveCallback(removed);
  std::thread waiter([&] { ctx.Wait(); });
  EXPECT_FALSE(ctx.IsCancelled());
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_TRUE(ctx.Cancel());
  EXPECT_FALSE(ctx.Cancel());
  waiter.join();
  EXPECT_TRUE(ctx.IsCancelled());
  EXPECT_EQ(calls.load(), 1);
  (void)id;
  // A callback registered after the fact runs at once.
  ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace zx
