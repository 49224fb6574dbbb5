// Remote calls on a bounded set of worker threads, fed by a bounded queue, so
// that a burst of requests costs neither a thread nor unbounded memory each.
// Workers start when work comes and end once idle, so a quiet station holds none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"

namespace reporter {

class RequestQueue {
 public:
  struct Limits {
    size_t workers = 8;     // requests running at once
    size_t waiting = 64;    // requests queued behind them
    size_t refusals = 4096; // "busy" answers waiting to be sent
    // A worker that finds nothing to do for this long ends.
    std::chrono::milliseconds idle{5000};
  };
  /// `run` executes and answers one request on a worker; `refuse` turns a
  /// request the queue has no room for into its answer, and `send` publishes
  /// such an answer. None of them is called after Stop() returns.
  RequestQueue(Limits limits, std::function<void(const std::string&)> run,
               std::function<std::string(const std::string&)> refuse,
               std::function<void(const std::string&)> send);
  /// Stop().
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  /// Queues a request, or its refusal when the queue is full. Never blocks on
  /// a request's work; any thread.
  void Submit(const std::string& payload);
  /// Drops what waits and joins the threads; what runs must be ended by its
  /// owner (the session's context). Idempotent.
  void Stop();

 private:
  // One queue and the threads that serve it.
  struct Lane {
    std::deque<std::string> items;
    size_t threads = 0;  // started and not yet ended
    size_t idle = 0;     // of them, waiting for an item
    size_t busy = 0;     // of them, running one
    size_t maxThreads = 1;
    std::condition_variable wake;
  };
  // After an item was queued: wakes an idle thread, and starts one more while
  // the items outnumber the idle threads and the lane has room.
  void feedLocked(Lane& lane, const std::function<void(const std::string&)>& fn) REQUIRES(mu_);
  // Runs `fn` on each item of the lane in turn until it stays empty for the
  // idle time, or until Stop().
  void serve(Lane& lane, const std::function<void(const std::string&)>& fn);

  const Limits limits_;
  std::function<void(const std::string&)> run_;
  std::function<std::string(const std::string&)> refuse_;
  std::function<void(const std::string&)> send_;

  rt::Mutex mu_;
  Lane requests_ GUARDED_BY(mu_);
  // Refusals have a thread of their own: they must not wait behind the long
  // calls that fill the workers.
  Lane refusals_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  rt::TaskGroup threads_;
};

}  // namespace reporter
