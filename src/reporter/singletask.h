// Lets one task run at most once at a time.
#pragma once

#include <atomic>
#include <functional>

#include "runtime/task_group.h"

namespace reporter {

class SingleTask {
 public:
  /// Runs `fn` unless a run is under way: on a thread owned by this guard when
  /// `async`, else on the caller's thread. The guard is free again when `fn`
  /// ends, or at once when no thread can be started for it.
  void Run(std::function<void()> fn, bool async) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    auto body = [this, fn = std::move(fn)] {
      struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
      } release{running_};
      fn();
    };
    if (!async) {
      body();
    } else if (!runs_.Go(std::move(body))) {
      running_.store(false);
    }
  }
  bool IsRunning() const { return running_.load(); }
  /// Refuses runs from now on and waits for the one under way.
  void Wait() { runs_.Wait(); }

 private:
  std::atomic<bool> running_{false};
  rt::TaskGroup runs_;  // joined on destruction, before running_ goes
};

}  // namespace reporter
