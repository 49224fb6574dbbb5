// The queue of remote calls: a fixed set of workers, a bounded wait, and an
// answer for every request beyond it, even while every worker is held up.
#include "reporter/rpc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/threads.h"

namespace reporter {
namespace {

using namespace std::chrono_literals;
using testsupport::ThreadCount;

TEST(RequestQueue, RequestsBeyondTheWaitingRoomAreRefusedWhileTheWorkersAreBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran, sent;
  std::atomic<int> running{0};
  auto run = [&](const std::string& p) {
    ++running;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ran.push_back(p);
  };
  auto refuse = [](const std::string& p) { return "busy " + p; };
  auto send = [&](const std::string& a) {
    std::lock_guard lk(mu);
    sent.push_back(a);
  };
  RequestQueue q({.workers = 2, .waiting = 3, .refusals = 100}, run, refuse, send);
  q.Submit("a");
  q.Submit("b");
  ASSERT_TRUE(testsupport::Eventually([&] { return running == 2; }));
  for (const char* p : {"c", "d", "e", "f", "g"}) q.Submit(p);
  // The refusals go out although both workers are still held.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return sent.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(sent, (std::vector<std::string>{"busy f", "busy g"}));
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return ran.size() == 5;
  }));
  EXPECT_EQ(running.load(), 5) << "two workers ran all five in turn";
  q.Stop();
  q.Submit("late");
  std::lock_guard lk(mu);
  EXPECT_EQ(ran.size(), 5u);
  EXPECT_EQ(sent.size(), 2u) << "nothing runs or is answered after the stop";
}

// No thread while nothing comes; workers up to the bound while calls run, one
// more for the refusals; all of them gone again once idle, and back when work
// comes again.
TEST(RequestQueue, WorkersStartWithWorkAndEndWhenIdle) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, ran{0}, sent{0};
  auto run = [&](const std::string& p) {
    if (p == "hold") {
      ++running;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    ++ran;
  };
  // A sanitizer may start a thread of its own at the first thread a process
  // makes: let it do so before the count is taken.
  std::thread([] {}).join();
  const int before = ThreadCount();
  RequestQueue q(
      {.workers = 3, .waiting = 2, .refusals = 10, .idle = 100ms}, run,
      [](const std::string& p) { return "busy " + p; }, [&](const std::string&) { ++sent; });
  EXPECT_EQ(ThreadCount(), before) << "no worker before the first call";
  for (int i = 0; i < 8; ++i) q.Submit("hold");
  ASSERT_TRUE(testsupport::Eventually([&] { return running == 3 && sent == 3; }));
  EXPECT_EQ(ThreadCount(), before + 4) << "three workers and the refusals' thread";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testsupport::Eventually([&] { return ran == 5; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return ThreadCount() == before; }))
      << ThreadCount() << " threads, " << before << " before";
  q.Submit("quick");
  ASSERT_TRUE(testsupport::Eventually([&] { return ran == 6; }));
  EXPECT_TRUE(testsupport::Eventually([&] { return ThreadCount() == before; }));
  q.Stop();
}

}  // namespace
}  // namespace reporter
