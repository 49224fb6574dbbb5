// One process-wide lock behind channels, contexts and timers, which keeps
// multi-event waits simple and correct. Each wait registers what it waits on,
// and a change wakes only the waits on that object: a sample put on one
// channel does not wake every waiting thread of the station.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "runtime/thread_annotations.h"

namespace rt {

using Clock = std::chrono::steady_clock;

namespace detail {
Mutex& SyncMutex();

/// A wait in progress, on the waiting thread's stack, listed while it waits.
class Waiter {
 public:
  static constexpr size_t kMaxKeys = 8;
  /// Lists the wait; `keys` name the objects whose changes must wake it (null
  /// entries are ignored). Call with SyncMutex() held, as for every member.
  Waiter(const void* const* keys, size_t n) REQUIRES(SyncMutex());
  ~Waiter() REQUIRES(SyncMutex());
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  /// Sleeps until woken or `until` (a spurious return is possible).
  void Sleep(MutexLock& lk, std::optional<Clock::time_point> until) REQUIRES(SyncMutex());

 private:
  friend void WakeLocked(const void* key) REQUIRES(SyncMutex());
  std::condition_variable cv_;
  const void* keys_[kMaxKeys] = {};
  size_t n_ = 0;
  Waiter* prev_ GUARDED_BY(SyncMutex()) = nullptr;
  Waiter* next_ GUARDED_BY(SyncMutex()) = nullptr;
};

/// Wakes the waits on `key`; call with SyncMutex() held, after the change.
void WakeLocked(const void* key) REQUIRES(SyncMutex());

/// Keeps the earlier of two optional deadlines.
inline std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                                std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}
}  // namespace detail

}  // namespace rt
