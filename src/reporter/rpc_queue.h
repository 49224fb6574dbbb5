// Remote calls on a fixed set of worker threads, fed by a bounded queue, so
// that a burst of requests costs neither a thread nor unbounded memory each.
#pragma once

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
  // Runs `fn` on each item of `queue` in turn until Stop().
  void serve(std::deque<std::string>& queue, const std::function<void(const std::string&)>& fn);

  const Limits limits_;
  std::function<void(const std::string&)> run_;
  std::function<std::string(const std::string&)> refuse_;
  std::function<void(const std::string&)> send_;

  rt::Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> requests_ GUARDED_BY(mu_);
  std::deque<std::string> refusals_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  rt::TaskGroup threads_;
};

}  // namespace reporter
