#include "runtime/task_group.h"

#include <system_error>

namespace rt {

// Moves the finished tasks to `out`, to be joined without the lock held.
void TaskGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  bool started = false;
  {
    MutexLock lk(mu_);
    reapLocked(finished);
    if (!closed_) {
      tasks_.emplace_back();
      auto self = std::prev(tasks_.end());
      try {
        // The thread marks its own entry done; list iterators stay valid until
        // the entry is reaped, which only happens after that.
        self->thread = std::thread([this, self, fn = std::move(fn)] {
          fn();
          MutexLock lk2(mu_);
          self->done = true;
        });
        started = true;
      } catch (const std::system_error&) {
        tasks_.erase(self);
      }
    }
  }
  for (auto& t : finished) t.thread.join();
  return started;
}

void TaskGroup::Wait() {
  while (true) {
    std::list<Task> all;
    {
      MutexLock lk(mu_);
      closed_ = true;
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace rt
