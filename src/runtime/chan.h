// Bounded channels in the style the rest of the code expects: try-send,
// drop-oldest put, receive with cancellation, close that wakes every waiter, and
// the "no channel" (default-constructed) that never delivers and never closes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "runtime/context.h"
#include "runtime/sync_core.h"

namespace rt {

/// A value for channels that only signal.
struct Unit {};

template <class T>
class Chan {
 public:
  /// No channel: never delivers, never closes.
  Chan() = default;
  /// A channel holding at most `capacity` values (0: close-only signalling).
  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  bool Valid() const { return s_ != nullptr; }

  /// Puts `v` if there is room; false when full, closed or no channel.
  bool TrySend(T v) const {
    if (!s_) return false;
    {
      MutexLock lk(detail::SyncMutex());
      if (s_->closed || s_->queue.size() >= s_->capacity) return false;
      s_->queue.push_back(std::move(v));
      detail::WakeLocked(s_.get());
    }
    return true;
  }

  /// Puts `v`, first taking out the oldest waiting value when full; returns the
  /// value taken out. Nothing happens on a closed or missing channel.
  std::optional<T> PutDropOldest(T v) const {
    std::optional<T> dropped;
    if (!s_) return dropped;
    {
      MutexLock lk(detail::SyncMutex());
      if (s_->closed || s_->capacity == 0) return dropped;
      if (s_->queue.size() >= s_->capacity) {
        dropped = std::move(s_->queue.front());
        s_->queue.pop_front();
      }
      s_->queue.push_back(std::move(v));
      detail::WakeLocked(s_.get());
    }
    return dropped;
  }

  std::optional<T> TryRecv() const {
    if (!s_) return std::nullopt;
    MutexLock lk(detail::SyncMutex());
    return PopLocked();
  }

  /// Waits for a value. Nothing when the channel is closed and empty or `ctx` is
  /// done first; a missing channel waits for `ctx` alone.
  std::optional<T> Recv(const Context& ctx = Context()) const {
    MutexLock lk(detail::SyncMutex());
    const void* keys[] = {KeyLocked(), ctx.KeyLocked()};
    detail::Waiter waiter(keys, 2);
    while (true) {
      if (s_ && !s_->queue.empty()) return PopLocked();
      if ((s_ && s_->closed) || ctx.ReadyLocked()) return std::nullopt;
      waiter.Sleep(lk, ctx.WakeAtLocked());
    }
  }

  /// Closes the channel; true only for the call that closed it.
  bool Close() const {
    if (!s_) return false;
    {
      MutexLock lk(detail::SyncMutex());
      if (s_->closed) return false;
      s_->closed = true;
      detail::WakeLocked(s_.get());
    }
    return true;
  }

  bool Closed() const {
    if (!s_) return false;
    MutexLock lk(detail::SyncMutex());
    return s_->closed;
  }

  size_t Len() const {
    if (!s_) return 0;
    MutexLock lk(detail::SyncMutex());
    return s_->queue.size();
  }

  /// For multi-event waits: a value is waiting or the channel is closed.
  bool ReadyLocked() const REQUIRES(detail::SyncMutex()) {
    return s_ && (!s_->queue.empty() || s_->closed);
  }
  std::optional<Clock::time_point> WakeAtLocked() const REQUIRES(detail::SyncMutex()) {
    return std::nullopt;
  }
  const void* KeyLocked() const REQUIRES(detail::SyncMutex()) { return s_.get(); }

 private:
  struct State {
    explicit State(size_t c) : capacity(c) {}
    const size_t capacity;
    std::deque<T> queue GUARDED_BY(detail::SyncMutex());
    bool closed GUARDED_BY(detail::SyncMutex()) = false;
  };
  std::optional<T> PopLocked() const REQUIRES(detail::SyncMutex()) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<State> s_;
};

/// Waits until one of `events` (channels, contexts, timers: anything with
/// ReadyLocked()) is ready and returns its index, the first ready one winning.
/// A missing channel is never ready.
template <class... E>
size_t WaitAny(const E&... events) {
  static_assert(sizeof...(E) <= detail::Waiter::kMaxKeys);
  MutexLock lk(detail::SyncMutex());
  const void* keys[] = {events.KeyLocked()...};
  detail::Waiter waiter(keys, sizeof...(E));
  while (true) {
    size_t index = 0;
    size_t found = sizeof...(E);
    ((found == sizeof...(E) && events.ReadyLocked() ? (found = index) : 0, ++index), ...);
    if (found != sizeof...(E)) return found;
    std::optional<Clock::time_point> wake;
    ((wake = detail::Earlier(wake, events.WakeAtLocked())), ...);
    waiter.Sleep(lk, wake);
  }
}

}  // namespace rt
