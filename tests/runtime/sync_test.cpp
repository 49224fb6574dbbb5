#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <vector>
#include <thread>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/timer.h"
#include "runtime/waitgroup.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace rt {
namespace {

using namespace std::chrono_literals;

// Waits until thread `tid` is blocked, where a test needs its waiter to wait
// before the event comes.
void WaitUntilAsleep(pid_t tid) {
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadAsleep(tid); }, 10s, 1ms));
}
// The same for a thread that notes its id in `tid` when it starts.
void WaitUntilAsleep(const std::atomic<pid_t>& tid) {
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return tid.load() != 0 && testsupport::ThreadAsleep(tid.load()); }, 10s, 1ms));
}

TEST(Chan, CapacityAndDropOldest) {
  Chan<int> ch(1);
  // The channel holds one value, so the second send is refused instead of blocking, and putting 3
  // pushes out the 1 still waiting.
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2)) << "full";
  EXPECT_EQ(ch.PutDropOldest(3), 1) << "the waiting value is handed back";
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.PutDropOldest(4), std::nullopt);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "only the first close counts";
  EXPECT_EQ(ch.Recv(), 4) << "values sent before the close are still delivered";
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.TrySend(5));
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<Unit> ch(0);
  std::atomic<int> woken{0};
  std::atomic<pid_t> tids[4] = {};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      tids[i] = testsupport::ThisThreadId();
      if (!ch.Recv()) ++woken;
    });
  for (const auto& tid : tids) WaitUntilAsleep(tid);
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(Chan, RecvEndsWithTheContext) {
  Chan<int> none;  // no channel
  auto start = Clock::now();  // before the deadline is taken, or a slow start eats into it
  auto ctx = Context::WithTimeout(Context(), 30ms);
  EXPECT_EQ(none.Recv(ctx), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(none.TrySend(1));
  EXPECT_FALSE(none.Close());

  Chan<int> ch(1);
  auto c2 = Context::WithCancel(Context());
  const pid_t waiter = testsupport::ThisThreadId();
  std::thread t([&] {
    WaitUntilAsleep(waiter);
    c2.Cancel();
  });
  EXPECT_EQ(ch.Recv(c2), std::nullopt);
  t.join();
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto parent = Context::WithCancel(Context());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), std::nullopt);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  auto late = Context::WithCancel(child);
  EXPECT_TRUE(late.Done()) << "a child of a cancelled context starts cancelled";
  Context().Cancel();
  EXPECT_FALSE(Context().Done()) << "the background context is never done";
}

// A module's own stop: its exit ends the start under way, never the stop the
// start was given, and the next start gets a fresh one.
TEST(StopSlot, CancelEndsTheLatestChildOnly) {
  StopSlot slot;
  slot.Cancel();  // before any start: nothing to end
  auto given = Context::WithCancel(Context());
  Context first = slot.Derive(given);
  slot.Cancel();
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(given.Done());
  Context second = slot.Derive(given);
  EXPECT_FALSE(second.Done()) << "a new start must not inherit the last exit";
  given.Cancel();
  EXPECT_TRUE(second.Done()) << "the stop given still reaches the start";
}

TEST(Context, DeadlineAndSleep) {
  auto ctx = Context::WithTimeout(Context(), 20ms);
  // The 20 ms deadline cuts the one-second sleep short, and false reports that.
  EXPECT_FALSE(ctx.SleepFor(1s));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Context().SleepFor(5ms));
}

TEST(Context, ErrStaysOnceDone) {
  auto parent = Context::WithCancel(Context());
  auto timed = Context::WithTimeout(parent, 10ms);
  auto kid = Context::WithCancel(timed);
  timed.Wait();
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(timed.Err()->Is(DeadlineExceeded()));
  // The usual clean-up after work that timed out must not rewrite why it ended.
  parent.Cancel();
  timed.Cancel();
  EXPECT_TRUE(timed.Err()->Is(DeadlineExceeded()));
  EXPECT_TRUE(kid.Err()->Is(DeadlineExceeded()));
  // kid existed before the deadline and this child is made after it; both must report the timeout.
  EXPECT_TRUE(Context::WithCancel(timed).Err()->Is(DeadlineExceeded()));
  EXPECT_TRUE(parent.Err()->Is(Canceled()));
}

TEST(WaitAny, FirstReadyEventWins) {
  Chan<int> exitCh(0);
  Chan<int> powerOff;  // no channel: only the first can fire
  const pid_t waiter = testsupport::ThisThreadId();
  std::thread t([&] {
    WaitUntilAsleep(waiter);
    exitCh.Close();
  });
  EXPECT_EQ(WaitAny(exitCh, powerOff), 0u);
  t.join();

  Chan<int> data(1);
  Timer timer(10ms);
  EXPECT_EQ(WaitAny(data, timer), 1u) << "the timer fires when nothing arrives";
  data.TrySend(7);
  timer.Reset(1h);
  EXPECT_EQ(WaitAny(data, timer), 0u);
}

// Each wait sleeps without a time limit of its own, so only the change it waits
// on can end it; a change elsewhere must not.
TEST(WaitAny, EachWaitWakesOnTheChangeOfWhatItWaitsOn) {
  auto grand = Context::WithCancel(Context());
  auto kid = Context::WithCancel(Context::WithCancel(grand));
  Chan<int> idle(1), wanted(1), other(1);
  Timer timer(1h);
  // Whatever fails below, nothing is left waiting at the end.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{[&] {
    grand.Cancel();
    idle.Close();
    wanted.Close();
    other.Close();
  }};

  // Each waiter notes its thread, so that the events below come once they wait.
  std::atomic<pid_t> tids[5] = {};
  auto noted = [&](int i) { tids[i] = testsupport::ThisThreadId(); };
  std::vector<std::future<bool>> byCancel;
  byCancel.push_back(std::async(std::launch::async, [&] { noted(0); return !idle.Recv(kid); }));
  byCancel.push_back(std::async(std::launch::async, [&] { noted(1); return !kid.SleepFor(1h); }));
  byCancel.push_back(std::async(std::launch::async, [&] { noted(2); kid.Wait(); return true; }));
  auto byValue = std::async(std::launch::async, [&] {
    noted(3);
    return WaitAny(other, wanted, Context());
  });
  for (int i = 0; i < 4; ++i) WaitUntilAsleep(tids[i]);
  EXPECT_TRUE(other.TrySend(1)) << "wakes byValue, which finds it ready";
  ASSERT_EQ(byValue.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(byValue.get(), 0u);
  for (auto& w : byCancel) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  grand.Cancel();
  for (auto& w : byCancel) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }

  EXPECT_EQ(other.TryRecv(), 1);
  auto byReset = std::async(std::launch::async, [&] {
    noted(4);
    return WaitAny(wanted, timer);
  });
  WaitUntilAsleep(tids[4]);
  timer.Reset(0s);  // a wait sleeping towards the old time must see the new one
  ASSERT_EQ(byReset.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(byReset.get(), 1u);
}

TEST(Ticker, TicksUntilCancelled) {
  Ticker tk(10ms);
  auto start = Clock::now();
  EXPECT_TRUE(tk.Wait(Context()));
  EXPECT_TRUE(tk.Wait(Context()));
  EXPECT_GE(Clock::now() - start, 20ms);
  auto ctx = Context::WithCancel(Context());
  ctx.Cancel();
  EXPECT_FALSE(tk.Wait(ctx));
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // Counted before the thread starts; counted inside it, Wait could still see zero and return
    // early.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace rt
