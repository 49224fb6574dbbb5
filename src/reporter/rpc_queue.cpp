#include "reporter/rpc_queue.h"

#include "baseapp/log.h"

namespace reporter {

RequestQueue::RequestQueue(Limits limits, std::function<void(const std::string&)> run,
                           std::function<std::string(const std::string&)> refuse,
                           std::function<void(const std::string&)> send)
    : limits_(limits), run_(std::move(run)), refuse_(std::move(refuse)), send_(std::move(send)) {
  rt::MutexLock lk(mu_);
  requests_.maxThreads = limits_.workers;
  refusals_.maxThreads = 1;
}

RequestQueue::~RequestQueue() { Stop(); }

void RequestQueue::Submit(const std::string& payload) {
  {
    rt::MutexLock lk(mu_);
    if (stopped_) return;
    // Room for `waiting` behind the running calls, and one for each worker
    // that is free or not yet started.
    if (requests_.items.size() < limits_.waiting + limits_.workers - requests_.busy) {
      requests_.items.push_back(payload);
      feedLocked(requests_, run_);
      return;
    }
  }
  // Outside the lock: a refusal decodes the request for its id.
  std::string answer = refuse_(payload);
  rt::MutexLock lk(mu_);
  if (stopped_) return;
  if (refusals_.items.size() >= limits_.refusals) {
    baseapp::log::Error("[Reporter] too many requests at once: one dropped without an answer!!");
    return;
  }
  refusals_.items.push_back(std::move(answer));
  feedLocked(refusals_, send_);
}

void RequestQueue::feedLocked(Lane& lane, const std::function<void(const std::string&)>& fn) {
  lane.wake.notify_one();
  if (lane.items.size() <= lane.idle || lane.threads >= lane.maxThreads) return;
  ++lane.threads;
  // The lane goes to serve by reference, which the analysis cannot follow;
  // serve touches it only under mu_. A thread that cannot start leaves the
  // item to the lane's other threads, or to the next one that does start.
  if (!threads_.Go([this, &lane, &fn]() NO_THREAD_SAFETY_ANALYSIS { serve(lane, fn); })) {
    --lane.threads;
    baseapp::log::Error("[Reporter] cannot start a thread for remote calls!!");
  }
}

void RequestQueue::serve(Lane& lane, const std::function<void(const std::string&)>& fn) {
  rt::MutexLock lk(mu_);
  while (true) {
    ++lane.idle;
    bool work = lane.wake.wait_for(lk.native(), limits_.idle,
                                   [&]() REQUIRES(mu_) { return stopped_ || !lane.items.empty(); });
    --lane.idle;
    if (stopped_ || !work) break;
    std::string item = std::move(lane.items.front());
    lane.items.pop_front();
    ++lane.busy;
    lk.unlock();
    fn(item);
    lk.lock();
    --lane.busy;
  }
  --lane.threads;
}

void RequestQueue::Stop() {
  {
    rt::MutexLock lk(mu_);
    stopped_ = true;
    requests_.items.clear();
    refusals_.items.clear();
    requests_.wake.notify_all();
    refusals_.wake.notify_all();
  }
  threads_.Wait();
}

}  // namespace reporter
