// Counts running tasks; Wait blocks until the count is back at zero.
#pragma once

#include <condition_variable>

#include "runtime/thread_annotations.h"

namespace rt {

class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lk(mu_);
    cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace rt
