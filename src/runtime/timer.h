// One-shot timer and ticker that take part in WaitAny next to channels and contexts.
#pragma once

#include <optional>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/sync_core.h"

namespace rt {

/// Fires once `d` after it was started or last reset. Use from one owner thread.
class Timer {
 public:
  explicit Timer(Clock::duration d) { Reset(d); }
  void Reset(Clock::duration d) {
    MutexLock lk(detail::SyncMutex());
    at_ = Clock::now() + d;
    // A wait may be sleeping towards the old time.
    detail::WakeLocked(this);
  }
  void Stop() {
    MutexLock lk(detail::SyncMutex());
    at_.reset();
  }
  bool ReadyLocked() const REQUIRES(detail::SyncMutex()) { return at_ && Clock::now() >= *at_; }
  std::optional<Clock::time_point> WakeAtLocked() const REQUIRES(detail::SyncMutex()) {
    return at_;
  }
  const void* KeyLocked() const REQUIRES(detail::SyncMutex()) { return this; }

 private:
  std::optional<Clock::time_point> at_ GUARDED_BY(detail::SyncMutex());
};

/// Ticks every `period`; ticks missed while nobody waited are dropped.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  /// Waits for the next tick; false when `ctx` is done first.
  bool Wait(const Context& ctx) {
    struct Tick {
      const Ticker* t;
      bool ReadyLocked() const REQUIRES(detail::SyncMutex()) { return Clock::now() >= t->next_; }
      std::optional<Clock::time_point> WakeAtLocked() const REQUIRES(detail::SyncMutex()) {
        return t->next_;
      }
      const void* KeyLocked() const REQUIRES(detail::SyncMutex()) { return nullptr; }
    };
    if (WaitAny(ctx, Tick{this}) == 0) return false;
    Consume();
    return true;
  }
  /// After a WaitAny reported this ticker ready: starts the next period.
  void Consume() {
    MutexLock lk(detail::SyncMutex());
    auto now = Clock::now();
    while (next_ <= now) next_ += period_;
  }
  bool ReadyLocked() const REQUIRES(detail::SyncMutex()) { return Clock::now() >= next_; }
  std::optional<Clock::time_point> WakeAtLocked() const REQUIRES(detail::SyncMutex()) {
    return next_;
  }
  // Only its own owner moves it, never while a wait on it sleeps.
  const void* KeyLocked() const REQUIRES(detail::SyncMutex()) { return nullptr; }

 private:
  Clock::duration period_;
  Clock::time_point next_ GUARDED_BY(detail::SyncMutex());
};

}  // namespace rt
