// Lets one task run at most once at a time.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace reporter {

class SingleTask {
 public:
  /// Runs `fn` unless a run is under way: on a new (detached) thread when
  /// `async`, else on the caller's thread. The guard is free again when `fn` ends.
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
    if (async) {
      std::thread(std::move(body)).detach();
    } else {
      body();
    }
  }
  bool IsRunning() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace reporter
