/*
 * Checks a group that runs callables as tasks: waiting joins them and closes the group to new
 * ones, finished tasks do not add up, and a task may start another in its own group.
 */
#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "support/eventually.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(TaskGroup, WaitJoinsEveryTaskAndRefusesNewOnes) {
  TaskGroup g;
  Context ctx = Context::WithCancel(Context());
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.Go([&] {
      // All five tasks block on the shared context, so none can finish before the count of 5 is
      // read.
      ctx.Wait();
      ++ended;
    }));
  }
  EXPECT_EQ(g.Running(), 5u);
  ctx.Cancel();
  g.Wait();
  EXPECT_EQ(ended.load(), 5) << "Wait returns only after every task ended";
  EXPECT_FALSE(g.Go([] {})) << "a closed group starts nothing";
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, FinishedTasksDoNotPileUp) {
  TaskGroup g;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.Go([] {}));
  // Finished tasks are joined by later starts, so the group stays small.
  Eventually([&] { return g.Running() == 0; }, 100ms, 1ms);
  EXPECT_EQ(g.Running(), 0u);
  g.Wait();
}

TEST(TaskGroup, TaskMayStartAnotherWhileOpen) {
  TaskGroup g;
  Chan<Unit> inner(1);
  ASSERT_TRUE(g.Go([&] { g.Go([&] { inner.TrySend(Unit{}); }); }));
  // Received before g.Wait() closes the group, so the inner start is not refused. The limit keeps
  // a failure from hanging.
  EXPECT_TRUE(inner.Recv(Context::WithTimeout(Context(), 5s)).has_value());
  g.Wait();
}

}  // namespace
}  // namespace rt
