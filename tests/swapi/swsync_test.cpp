/*
 * Checks the counting signal, the mutex and the read-write lock through their C functions, where a
 * timeout of 0 tries once, a positive one is a limit in milliseconds and -1 waits without limit. A
 * second thread plays the other party; where order matters, a promise or the kernel's thread state
 * shows that the first has got far enough. Checks made while a std::thread runs use EXPECT,
 * because returning early with an unjoined thread would end the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "swapi/sw_rwlock.h"
#include "swapi/swmutex.h"
#include "swapi/swsignal.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(Signal, CountsAndZeroWaitIsOneTry) {
  sw_signal_t* s = sw_signal_create();
  ASSERT_NE(s, nullptr);
  // Cleared first, so ETIMEDOUT can only come from this wait.
  errno = 0;
  EXPECT_EQ(sw_signal_wait(s, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(sw_signal_give(s), 0);
  EXPECT_EQ(sw_signal_give(s), 0);
  EXPECT_EQ(sw_signal_wait(s, 0), 0);
  EXPECT_EQ(sw_signal_wait(s, 0), 0);
  EXPECT_EQ(sw_signal_wait(s, 0), -1);
  sw_signal_destroy(s);
}

TEST(Signal, TimedWaitTimesOutOrIsWokenByAGive) {
  sw_signal_t* s = sw_signal_create();
  auto t0 = Clock::now();
  EXPECT_EQ(sw_signal_wait(s, 50), -1);
  // The limit is 50 ms; 1 ms is left for differences between clocks.
  EXPECT_GE(secondsSince(t0), 0.049);

  // The give comes once the waiter waits.
  const pid_t waiter = testsupport::ThisThreadId();
  // If the waiter is never seen asleep this check fails but the give still comes, so the wait
  // without limit does not hang.
  auto waiting = [waiter] {
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadAsleep(waiter); }));
  };
  std::thread giver([s, waiting] {
    waiting();
    sw_signal_give(s);
  });
  EXPECT_EQ(sw_signal_wait(s, 60000), 0);
  giver.join();

  giver = std::thread([s, waiting] {
    waiting();
    sw_signal_give(s);
  });
  EXPECT_EQ(sw_signal_wait(s, -1), 0);
  giver.join();
  sw_signal_destroy(s);
}

// ThreadSanitizer reports the deliberate misuse below as a fault of its own.
#if !defined(__SANITIZE_THREAD__)
TEST(Mutex, IsErrorCheckingNotRecursive) {
  sw_mutex_t* m = sw_mutex_create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sw_mutex_lock(m, -1), 0);
  EXPECT_EQ(sw_mutex_lock(m, -1), EDEADLK) << "relocking by the owner fails instead of hanging";
  EXPECT_EQ(sw_mutex_lock(m, 100), -1);
  std::async(std::launch::async, [m] { EXPECT_EQ(sw_mutex_unlock(m), EPERM); }).get();
  // The failed relocks left no extra level behind: one unlock frees the mutex, as the next try
  // shows.
  EXPECT_EQ(sw_mutex_unlock(m), 0);
  EXPECT_EQ(sw_mutex_lock(m, 0), 0);
  EXPECT_EQ(sw_mutex_unlock(m), 0);
  sw_mutex_destroy(m);
}
#endif

TEST(Mutex, TimedLockGivesUpAtAWholeSecondDeadline) {
  sw_mutex_t* m = sw_mutex_create();
  std::promise<void> locked, release;
  std::thread holder([&] {
    sw_mutex_lock(m, -1);
    locked.set_value();
    release.get_future().wait();
    sw_mutex_unlock(m);
  });
  locked.get_future().wait();
  auto t0 = Clock::now();
  EXPECT_EQ(sw_mutex_lock(m, 2500), -1);
  double waited = secondsSince(t0);
  // The lower limit lets the deadline come up to a second early, as when it is reckoned from the
  // start of the current second: a call at 10.9 s with its deadline at 12.5 s waits 1.6 s.
  EXPECT_GE(waited, 1.49);
  EXPECT_LE(waited, 2.5 + 1.0) << "(one second of slack for a loaded machine)";
  release.set_value();
  holder.join();
  EXPECT_EQ(sw_mutex_lock(m, 2500), 0);
  sw_mutex_unlock(m);
  sw_mutex_destroy(m);
}

TEST(RwLock, ReadersShareWritersExclude) {
  sw_rwlock_t* l = sw_rwlock_create();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(sw_rwlock_rdlock(l, -1), 0);
  std::async(std::launch::async, [l] {
    EXPECT_EQ(sw_rwlock_rdlock(l, 0), 0) << "a second reader gets in";
    // Released before the writer's try, so that only the first thread's read lock can refuse it.
    EXPECT_EQ(sw_rwlock_unlock(l), 0);
    EXPECT_EQ(sw_rwlock_wrlock(l, 0), -1) << "a writer waits for the reader";
  }).get();
  EXPECT_EQ(sw_rwlock_unlock(l), 0);

  ASSERT_EQ(sw_rwlock_wrlock(l, 1000), 0);
  std::async(std::launch::async, [l] {
    EXPECT_EQ(sw_rwlock_rdlock(l, 0), -1);
    EXPECT_EQ(sw_rwlock_wrlock(l, 0), -1);
  }).get();
  EXPECT_EQ(sw_rwlock_unlock(l), 0);
  sw_rwlock_destroy(l);
}

TEST(SyncBadInput, NullHandles) {
  EXPECT_EQ(sw_signal_give(nullptr), -1);
  EXPECT_EQ(sw_signal_wait(nullptr, 0), -1);
  EXPECT_EQ(sw_signal_wait(nullptr, -1), -1);
  sw_signal_destroy(nullptr);

  EXPECT_EQ(sw_mutex_lock(nullptr, 10), -1);
  EXPECT_NE(sw_mutex_lock(nullptr, -1), 0);
  // Unlocking a null mutex reports success, unlike unlocking a null read-write lock below.
  EXPECT_EQ(sw_mutex_unlock(nullptr), 0);
  sw_mutex_destroy(nullptr);

  EXPECT_EQ(sw_rwlock_rdlock(nullptr, 10), -1);
  EXPECT_EQ(sw_rwlock_wrlock(nullptr, 10), -1);
  EXPECT_NE(sw_rwlock_rdlock(nullptr, -1), 0);
  EXPECT_NE(sw_rwlock_wrlock(nullptr, -1), 0);
  EXPECT_NE(sw_rwlock_unlock(nullptr), 0);
  sw_rwlock_destroy(nullptr);
}

}  // namespace
