// One process-wide lock and condition variable behind channels, contexts and
// timers. Every state change notifies all waiters; waits are rare and short-lived
// enough in this process that one lock keeps multi-event waits simple and correct.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace rt {

using Clock = std::chrono::steady_clock;

namespace detail {
std::mutex& SyncMutex();
std::condition_variable& SyncCv();
/// Call after changing any waitable state (the lock must not be held).
inline void NotifyAll() { SyncCv().notify_all(); }
/// Keeps the earlier of two optional deadlines.
inline std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                                std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}
}  // namespace detail

}  // namespace rt
