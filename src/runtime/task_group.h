// The owner of a set of threads. Every thread the station starts belongs to a
// group that its module stops and joins, so no thread outlives main.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "runtime/thread_annotations.h"

namespace rt {

/// Go starts a task on a thread of its own; Wait closes the group and joins every
/// task. Telling the tasks to end (a Context, a closed channel) is the owner's job:
/// the group only joins. Thread-safe. A task must not call Wait on its own group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Joins whatever still runs.
  ~TaskGroup() { Wait(); }

  /// Starts `fn` on a new thread. False, and `fn` not run, when the group is
  /// closed or the thread cannot be created; the process never ends for it.
  bool Go(std::function<void()> fn);
  /// Refuses new tasks from now on and joins every task started so far.
  void Wait();
  /// Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::list<Task>& out) REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace rt
