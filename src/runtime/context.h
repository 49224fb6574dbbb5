// Cancellation context: cancelled explicitly, by a parent, or by a deadline.
//
// Cancellation contract: every blocking wait of the project takes a Context and
// returns promptly once it is done, reporting the cancellation as a value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/error.h"
#include "runtime/sync_core.h"

namespace rt {

/// The error of a cancelled context ("context canceled").
const Error& Canceled();
/// The error of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();

/// A copyable handle. The default context is the background: never done.
class Context {
 public:
  Context() = default;

  /// A child that is done when Cancel() is called on it or its parent is done.
  static Context WithCancel(const Context& parent);
  /// A child that is also done once `timeout` has passed.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  /// Cancels this context and every context derived from it. Idempotent; no
  /// effect on the background context.
  void Cancel() const;
  bool Done() const;
  /// Canceled() or DeadlineExceeded() once done, otherwise nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  /// Sleeps for `d` unless the context is done first; true when the full time passed.
  bool SleepFor(Clock::duration d) const;
  /// Blocks until the context is done (forever for the background context).
  void Wait() const;

  /// For multi-event waits; call with detail::SyncMutex() held.
  bool ReadyLocked() const REQUIRES(detail::SyncMutex());
  std::optional<Clock::time_point> WakeAtLocked() const REQUIRES(detail::SyncMutex()) {
    return s_ ? s_->deadline : std::nullopt;
  }
  /// What a cancellation wakes (nothing for the background context).
  const void* KeyLocked() const REQUIRES(detail::SyncMutex()) { return s_.get(); }

 private:
  // Every field under detail::SyncMutex().
  struct State {
    bool cancelled GUARDED_BY(detail::SyncMutex()) = false;
    // Cancelled after the deadline had passed: the context stays "deadline exceeded".
    bool expiredFirst GUARDED_BY(detail::SyncMutex()) = false;
    std::optional<Clock::time_point> deadline GUARDED_BY(detail::SyncMutex());
    std::vector<std::weak_ptr<State>> children GUARDED_BY(detail::SyncMutex());
    // Keeps the chain up to the root alive while a descendant lives: a parent
    // reaches its children through weak links only, so a dropped middle
    // context would otherwise cut its descendants off from cancellation.
    std::shared_ptr<State> parent GUARDED_BY(detail::SyncMutex());
  };
  static void CancelLocked(State& s, Clock::time_point now) REQUIRES(detail::SyncMutex());
  std::shared_ptr<State> s_;
};

/// A module's own stop: each start derives a child of the stop it was given
/// and keeps it here, where the module's exit cancels it. Thread-safe.
class StopSlot {
 public:
  /// A new child of `parent`, kept in place of the last one.
  Context Derive(const Context& parent);
  /// Cancels the child kept; nothing before the first Derive.
  void Cancel();

 private:
  Mutex mu_;
  Context ctx_ GUARDED_BY(mu_);
};

}  // namespace rt
