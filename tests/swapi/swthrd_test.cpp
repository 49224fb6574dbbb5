/*
 * Runs sw_thrd threads through their life: created idle, started by resume, paused, given another
 * procedure and destroyed. The procedure's return value steers the loop: 0 calls it again at once,
 * a positive value waits first, a negative one ends the thread. Most tests pass a Probe as the
 * first argument, which the procedure updates and the test watches through atomics. A Probe lives
 * on the test's stack, so the thread must be destroyed before the test returns.
 */
#include "swapi/swthrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStack = 256 * 1024;

using testsupport::Eventually;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long msSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Shared between a test and its thread's procedure.
struct Probe {
  // Atomic because the thread writes while the test reads; the test may also change the settings
  // during a run.
  std::atomic<int> calls{0};
  std::atomic<int> result{0};      // what proc returns
  std::atomic<int> stopAfter{-1};  // return -1 from this call on
  std::atomic<int32_t> lastArg2{0};
};

int32_t probeProc(void* arg1, int32_t arg2) {
  auto* p = static_cast<Probe*>(arg1);
  int n = ++p->calls;
  p->lastArg2 = arg2;
  // The count includes the current call, so stopAfter = 2000 makes call 2000 the last one. With
  // the default of -1 this never applies.
  if (p->stopAfter >= 0 && n >= p->stopAfter) return -1;
  return p->result;
}

std::string nameOf(sw_thrd_t* t) {
  // Room for the longest name, 31 characters, and its terminating zero.
  char buf[32];
  return sw_thrd_getName(t, buf);
}

TEST(Thread, NeverResumedNeverCallsProc) {
  Probe p;
  p.result = 5;
  sw_thrd_t* t = sw_thrd_create("idle", 0, kStack, probeProc, &p, 7);
  ASSERT_NE(t, nullptr);
  // Time enough for a wrongly started thread to show itself. The thread does exist, so it counts
  // as alive but not as running.
  sleepMs(100);
  EXPECT_EQ(p.calls, 0);
  EXPECT_EQ(sw_thrd_isAlive(t), 1);
  EXPECT_EQ(sw_thrd_isRunning(t), 0);
  sw_thrd_destroy(t, 5000);
}

TEST(Thread, ZeroMeansAgainAtOnceAndNegativeEndsTheThread) {
  Probe p;
  p.result = 0;
  p.stopAfter = 2000;
  sw_thrd_t* t = sw_thrd_create("runner", 0, kStack, probeProc, &p, 42);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  // With a result of 0 there is no pause between calls, so 2000 of them pass quickly.
  ASSERT_TRUE(Eventually([&] { return sw_thrd_isAlive(t) == 0; }));
  EXPECT_EQ(p.calls, 2000);
  EXPECT_EQ(p.lastArg2, 42);
  EXPECT_EQ(sw_thrd_isRunning(t), 0);
  EXPECT_EQ(sw_thrd_isBusy(t), 0);

  // Filled with values other than null and 0, so the checks below prove that sw_thrd_getProc wrote
  // to all three.
  sw_thrd_proc_t proc = probeProc;
  void* arg1 = &p;
  int32_t arg2 = 1;
  // Polled, because the procedure may be dropped a little after the thread stops counting as
  // alive.
  EXPECT_TRUE(Eventually([&] {
    sw_thrd_getProc(t, &proc, &arg1, &arg2);
    return proc == nullptr;
  })) << "an ended thread drops its procedure";
  EXPECT_EQ(arg1, nullptr);
  EXPECT_EQ(arg2, 0);

  auto t0 = Clock::now();
  sw_thrd_destroy(t, 60000);
  EXPECT_LT(msSince(t0), 10000) << "the join does not wait for the time limit";
}

TEST(Thread, PositiveResultWaitsUntilWoken) {
  Probe p;
  // A wait far longer than the test takes, so a second call can only come from the second resume.
  p.result = 600000;
  sw_thrd_t* t = sw_thrd_create("sleeper", 1, kStack, probeProc, &p, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  ASSERT_TRUE(Eventually([&] { return p.calls == 1; }));
  sleepMs(50);
  EXPECT_EQ(p.calls, 1);
  sw_thrd_resume(t);
  EXPECT_TRUE(Eventually([&] { return p.calls == 2; })) << "a wake-up cuts the wait short";
  sw_thrd_destroy(t, 5000);
}

TEST(Thread, PauseStopsCallsEvenWithWakeUpsPending) {
  Probe p;
  p.result = 1;
  sw_thrd_t* t = sw_thrd_create("pausable", 0, kStack, probeProc, &p, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  ASSERT_TRUE(Eventually([&] { return p.calls > 5; }));
  for (int i = 0; i < 5; ++i) sw_thrd_resume(t);  // stale wake-ups for the pause to drain

  // A real thread gives -1 here, while a null handle gives 0.
  EXPECT_EQ(sw_thrd_pause(t), -1);
  EXPECT_EQ(sw_thrd_isRunning(t), 0);
  EXPECT_EQ(sw_thrd_isAlive(t), 1);
  sleepMs(50);  // a call already under way may still finish
  int settled = p.calls;
  sleepMs(200);
  EXPECT_EQ(p.calls, settled);

  sw_thrd_resume(t);
  EXPECT_EQ(sw_thrd_isRunning(t), 1);
  // More than one further call is required, so a single leftover wake-up would not pass for a
  // resumed thread.
  EXPECT_TRUE(Eventually([&] { return p.calls > settled + 5; }));
  sw_thrd_destroy(t, 5000);
}

int32_t stuckProc(void* arg1, int32_t) {
  // Tells the test that the call is under way, so the destroy really meets a procedure that will
  // not return.
  static_cast<std::atomic<bool>*>(arg1)->store(true);
  sw_thrd_delay(-1);  // never returns; a cancellation point
  return 0;
}

TEST(Thread, StuckProcIsCancelledAfterTheTimeLimit) {
  std::atomic<bool> entered{false};
  sw_thrd_t* t = sw_thrd_create("stuck", 0, kStack, stuckProc, &entered, 0);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_EQ(sw_thrd_isBusy(t), 1);
  // Emptied just before the destroy, so that only messages from the cancelling are counted.
  testsupport::ClearLog();
  auto t0 = Clock::now();
  sw_thrd_destroy(t, 300);
  long waited = msSince(t0);
  // The wait counts whole milliseconds per clock field, so it may end up to 1 ms early.
  EXPECT_GE(waited, 298);
  EXPECT_LT(waited, 10000);
  EXPECT_EQ(testsupport::CountLog("terminate"), 0) << "the cancel itself succeeded";
}

TEST(Thread, ReplacedProcRunsWithItsOwnArguments) {
  Probe a, b;
  a.result = b.result = 1;
  sw_thrd_t* t = sw_thrd_create("swap", 0, kStack, probeProc, &a, 1);
  ASSERT_NE(t, nullptr);
  sw_thrd_resume(t);
  ASSERT_TRUE(Eventually([&] { return a.calls > 0; }));
  EXPECT_EQ(sw_thrd_setProc(t, probeProc, &b, 2), 1);
  ASSERT_TRUE(Eventually([&] { return b.calls > 0; }));
  EXPECT_EQ(b.lastArg2, 2);
  // One thread runs both procedures in turn, so once b has been called no call with a can still be
  // in progress and its count is final.
  int frozen = a.calls;
  sleepMs(20);
  EXPECT_EQ(a.calls, frozen);

  sw_thrd_proc_t proc = nullptr;
  void* arg1 = nullptr;
  // The last output is null: a caller may leave out what it does not need.
  sw_thrd_getProc(t, &proc, &arg1, nullptr);
  EXPECT_EQ(proc, probeProc);
  EXPECT_EQ(arg1, &b);
  EXPECT_EQ(sw_thrd_setProc(t, nullptr, nullptr, 0), 1) << "a thread without proc idles";
  sw_thrd_destroy(t, 5000);
}

TEST(Thread, NamesAreCutTo31Characters) {
  sw_thrd_t* t =
      sw_thrd_create("0123456789012345678901234567890123456789", 0, kStack, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  // Of the 40 characters given, the first 31 remain.
  EXPECT_EQ(nameOf(t), "0123456789012345678901234567890");
  EXPECT_EQ(sw_thrd_setName(t, "abcdefghijklmnopqrstuvwxyzABCDEFGH"), 1);
  EXPECT_EQ(nameOf(t), "abcdefghijklmnopqrstuvwxyzABCDE");
  EXPECT_EQ(sw_thrd_setName(t, "ab"), 1);
  // Two characters after a name of 31 show whether remains of the longer one come through.
  EXPECT_EQ(nameOf(t), "ab") << "the old name is wiped";
  EXPECT_EQ(sw_thrd_setName(t, nullptr), 0);
  EXPECT_EQ(sw_thrd_getName(t, nullptr), nullptr);
  sw_thrd_destroy(t, 5000);
}

// Gives the number inside a default name, or -1 when the name does not have that form.
int namelessNumber(sw_thrd_t* t) {
  int n = -1;
  return std::sscanf(nameOf(t).c_str(), "nameless%d thread", &n) == 1 ? n : -1;
}

TEST(Thread, NamelessThreadsAreNumberedFromZero) {
  // The counter belongs to the process, so the first two are checked in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through both its exit code and its text. stderr is unbuffered, so the
  // message gets out even though _Exit flushes nothing, and _Exit also skips the exit handlers of
  // the test program.
  EXPECT_EXIT(
      {
        sw_thrd_t* a = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
        sw_thrd_t* b = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
        bool ok = nameOf(a) == "nameless0 thread" && nameOf(b) == "nameless1 thread";
        sw_thrd_destroy(a, 1000);
        sw_thrd_destroy(b, 1000);
        std::fprintf(stderr, ok ? "numbered 0 and 1" : "wrong names");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "numbered 0 and 1");

  // Here, whatever came before: consecutive numbers.
  sw_thrd_t* a = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
  // Nothing else may create a nameless thread between these two, or the numbers would not be
  // consecutive.
  sw_thrd_t* b = sw_thrd_create(nullptr, 0, kStack, nullptr, nullptr, 0);
  ASSERT_TRUE(a && b);
  EXPECT_GE(namelessNumber(a), 0);
  EXPECT_EQ(namelessNumber(b), namelessNumber(a) + 1);
  sw_thrd_destroy(a, 1000);
  sw_thrd_destroy(b, 1000);
}

TEST(Thread, PriorityCallsNeverCrashWithoutPrivileges) {
  sw_thrd_t* t = sw_thrd_create("prio", 50, kStack, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr) << "round robin in the attributes must not stop the creation";
  int got = sw_thrd_getPriority(t);
  EXPECT_TRUE(got == 50 || got == 0) << got;  // 0 when the process may not use real time
  // Without the privilege the change may be refused, so the new value is checked only after a
  // reported success.
  if (sw_thrd_setPriority(t, 10) == 1) {
    EXPECT_EQ(sw_thrd_getPriority(t), 10);
  }
  // Far above the highest real-time priority on Linux, 99, so it must fail with any privileges.
  EXPECT_EQ(sw_thrd_setPriority(t, 1000), 0);
  sw_thrd_destroy(t, 5000);
}

TEST(Thread, CreationFailsOnABadStackSize) {
  // Zero, a negative size and one far below the smallest stack a thread may have: each must give
  // null and not a handle without a thread.
  for (int stack : {0, -4096, 16})
    EXPECT_EQ(sw_thrd_create("bad", 0, stack, nullptr, nullptr, 0), nullptr) << stack;
}

TEST(Thread, DelaySleepsWithSelect) {
  auto t0 = Clock::now();
  EXPECT_EQ(sw_thrd_delay(20), 0);
  EXPECT_GE(msSince(t0), 20);
  EXPECT_EQ(sw_thrd_delay(0), 0);
}

TEST(ThreadBadInput, NullHandles) {
  sw_thrd_destroy(nullptr, 0);
  sw_thrd_resume(nullptr);
  EXPECT_EQ(sw_thrd_pause(nullptr), 0);
  EXPECT_EQ(sw_thrd_isAlive(nullptr), 0);
  EXPECT_EQ(sw_thrd_isRunning(nullptr), 0);
  EXPECT_EQ(sw_thrd_isBusy(nullptr), 0);
  EXPECT_EQ(sw_thrd_setName(nullptr, "x"), 0);
  char buf[32];
  EXPECT_EQ(sw_thrd_getName(nullptr, buf), nullptr);
  EXPECT_EQ(sw_thrd_setPriority(nullptr, 10), 0);
  EXPECT_EQ(sw_thrd_getPriority(nullptr), -1);
  EXPECT_EQ(sw_thrd_setProc(nullptr, probeProc, nullptr, 0), 0);
  // Starts as a real procedure, so that finding it unchanged proves that a null handle leaves the
  // outputs untouched.
  sw_thrd_proc_t proc = probeProc;
  sw_thrd_getProc(nullptr, &proc, nullptr, nullptr);
  EXPECT_EQ(proc, probeProc);
}

}  // namespace
