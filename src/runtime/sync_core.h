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

namespace rt {

using Clock = std::chrono::steady_clock;

namespace detail {
std::mutex& SyncMutex();

/// A wait in progress, on the waiting thread's stack, listed while it waits.
class Waiter {
 public:
  static constexpr size_t kMaxKeys = 8;
  /// Lists the wait; `keys` name the objects whose changes must wake it (null
  /// entries are ignored). Call with SyncMutex() held, as for every member.
  Waiter(const void* const* keys, size_t n);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  /// Sleeps until woken or `until` (a spurious return is possible).
  void Sleep(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> until);

 private:
  friend void WakeLocked(const void* key);
  std::condition_variable cv_;
  const void* keys_[kMaxKeys] = {};
  size_t n_ = 0;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

/// Wakes the waits on `key`; call with SyncMutex() held, after the change.
void WakeLocked(const void* key);

/// Keeps the earlier of two optional deadlines.
inline std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                                std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}
}  // namespace detail

}  // namespace rt
